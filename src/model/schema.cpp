/*
 * Builds default schemas and maps the schema and index types to the codec. The Describe
 * specialisations give each struct's keys, presence rules and write rules, and the enums' names.
 * IndexConfig needs its own Codec because its kind is a tag inside the object. Writing puts "type"
 * first, then the kind's members. Reading takes either an object, where the tag may come anywhere,
 * or an array whose first element is the tag. Object reading gathers candidate members as JSON
 * values, then re-reads the chosen kind's members through a JSON value cursor.
 */
#include "model/schema.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/field_type_codec.hpp"

namespace marlune::schema {

// Serves both as TextIndex's member initialiser and as the codec's fallback for a missing
// "language", so the two agree.
std::string default_language() { return "english"; }

// Unlike the member defaults (version 0, bypass_ripple off), this sets version 1 and turns
// bypass_ripple on. The clock is read once for each time, so the two can differ by the gap between
// the calls.
Schema Schema::make_default() {
  Schema schema;
  schema.version = 1;
  schema.created_at = types::DateTime::now();
  schema.last_modified = types::DateTime::now();
  schema.bypass_ripple = true;
  return schema;
}

}  // namespace marlune::schema

namespace marlune::codec {

using namespace marlune::schema;

template <>
struct Describe<VectorIndexAlgorithm> {
  // Names in the order of the enumerators.
  static constexpr std::array<std::string_view, 3> names = {"flat", "hnsw", "ivf"};
  static constexpr std::string_view expected = "one of `flat`, `hnsw`, `ivf`";
};

template <>
struct Describe<DistanceMetric> {
  static constexpr std::array<std::string_view, 3> names = {"cosine", "euclidean", "dotproduct"};
  static constexpr std::string_view expected = "one of `cosine`, `euclidean`, `dotproduct`";
};

template <>
struct Describe<TextIndex> {
  static constexpr std::string_view name = "variant IndexConfig::Text";
  // Language falls back to default_language and is always written; analyzer goes out only when
  // set.
  static constexpr auto fields = std::make_tuple(
      field("language", &TextIndex::language, Presence::Defaulted, WriteRule::Always, &default_language),
      field("analyzer", &TextIndex::analyzer, Presence::Optional, WriteRule::WhenSet));
};

template <>
struct Describe<VectorIndex> {
  static constexpr std::string_view name = "variant IndexConfig::Vector";
  // The fallbacks 16 and 200 match VectorIndex's own initialisers.
  static constexpr auto fields = std::make_tuple(
      field("algorithm", &VectorIndex::algorithm, Presence::Defaulted, WriteRule::Always),
      field("metric", &VectorIndex::metric, Presence::Defaulted, WriteRule::Always),
      field("m", &VectorIndex::m, Presence::Defaulted, WriteRule::Always, +[] { return std::uint64_t{16}; }),
      field("ef_construction", &VectorIndex::ef_construction, Presence::Defaulted, WriteRule::Always,
            +[] { return std::uint64_t{200}; }));
};

// The index kind travels inside the object, under "type".
template <>
struct Codec<IndexConfig> {
  // Tags in the order of the variant's alternatives. write indexes this by kind.index(), and the
  // position tag_index returns is what read_kind and read_array switch on, so the two orders must
  // stay together.
  static constexpr std::array<std::string_view, 4> kTags = {"text", "vector", "btree", "hash"};
  static constexpr std::string_view kExpectedTags = "one of `text`, `vector`, `btree`, `hash`";
  static constexpr std::string_view kExpectation = "internally tagged enum IndexConfig";

  template <Cursor C>
  static Result<IndexConfig> read(C& c, const Token& t) {
    // An object carries the tag under "type"; an array carries it as its first element.
    if (t.kind == Kind::Map) return read_object(c);
    if (t.kind == Kind::Array) return read_array(c);
    return fail(c.error(invalid_type(t, kExpectation)));
  }

  template <Sink S>
  static void write(S& s, const IndexConfig& index) {
    std::visit(
        [&](const auto& kind) {
          using K = std::remove_cvref_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, TextIndex> || std::is_same_v<K, VectorIndex>) {
            // The kind's own members follow the tag in one object.
            std::size_t written = 1;
            // begin_struct needs the count up front: one for "type", plus each member that
            // is_written lets out.
            detail::for_each_field<K>([&](const auto& d) { written += detail::is_written(d, kind); });
            s.begin_struct(written);
            s.field("type");
            s.string(kTags[index.kind.index()]);
            detail::for_each_field<K>([&](const auto& d) {
              if (!detail::is_written(d, kind)) return;
              s.field(d.key);
              using Member = std::remove_cvref_t<decltype(kind.*(d.member))>;
              Codec<Member>::write(s, kind.*(d.member));
            });
            s.end_struct();
          } else {
            // btree and hash write nothing but the tag.
            s.begin_struct(1);
            s.field("type");
            s.string(kTags[index.kind.index()]);
            s.end_struct();
          }
        },
        index.kind);
  }

 private:
  template <Cursor C>
  static Result<std::size_t> tag_index(C& c, const Token& tag) {
    // A tag must be a string matching one of kTags exactly; otherwise an unknown-variant error
    // lists the allowed tags.
    if (tag.kind != Kind::String) return fail(c.error(invalid_type(tag, "variant identifier")));
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == tag.text) return i;
    return fail(c.error(unknown_variant(tag.text, kExpectedTags)));
  }

  using Member = std::pair<std::string, json::Value>;

  template <class K>
  static bool has_member(std::string_view name) {
    bool found = false;
    // True when any of K's described keys equals name.
    detail::for_each_field<K>([&](const auto& d) { found = found || d.key == name; });
    return found;
  }

  // btree and hash have no members of their own.
  static bool kind_has_member(std::size_t kind, std::string_view name) {
    if (kind == 0) return has_member<TextIndex>(name);
    if (kind == 1) return has_member<VectorIndex>(name);
    return false;
  }

  // The whole object is taken first, since "type" may come after the members
  // it governs. Members that no kind has are passed over there and then,
  // whatever they hold; the others are kept, repeats included, until the tag
  // says which of them are the kind's own.
  template <Cursor C>
  static Result<IndexConfig> read_object(C& c) {
    std::optional<std::size_t> kind;
    std::vector<Member> members;  // document order
    auto entries = for_each_entry(c, [&](const Token& key_token) -> Result<void> {
      auto key = read_text_key(c, key_token);
      if (!key) return fail(std::move(key.error()));
      std::string name(*key);
      Token value;
      if (auto r = next_into(c, value); !r) return r;
      if (name == "type") {
        // A second "type" fails even if it names the same kind.
        if (kind) return fail(c.error(duplicate_field("type")));
        auto index = tag_index(c, value);
        if (!index) return fail(std::move(index.error()));
        kind = *index;
        return {};
      }
      if (!kind_has_member(0, name) && !kind_has_member(1, name)) return c.skip(value);
      // Known to be the kind's own and met before: placed where it repeats.
      if (kind && kind_has_member(*kind, name) &&
          std::ranges::any_of(members, [&](const Member& m) { return m.first == name; }))
        return fail(c.error(duplicate_field(name)));
      // Kept as a JSON value so it can be re-read once the kind is known. Example: {"language":
      // "x", "language": "y", "type": "text"} keeps both entries, since the kind is still unknown,
      // and read_members then rejects the repeat.
      auto member = Codec<json::Value>::read(c, value);
      if (!member) return fail(std::move(member.error()));
      members.emplace_back(std::move(name), std::move(*member));
      return {};
    });
    if (!entries) return fail(std::move(entries.error()));
    // Covers both an empty object and one without the tag.
    if (!kind) return fail(c.error(missing_field("type")));
    auto result = read_kind(*kind, members);
    // read_kind's error comes from the inner value cursor, so its message is raised again through
    // c.error.
    if (!result) return fail(c.error(std::move(result.error().message)));
    return result;
  }

  // Indices follow kTags: 0 is text, 1 vector and 2 btree; any other index, which tag_index only
  // yields as 3, is hash.
  static Result<IndexConfig> read_kind(std::size_t kind, const std::vector<Member>& members) {
    switch (kind) {
      case 0: return wrap(read_members<TextIndex>(members));
      case 1: return wrap(read_members<VectorIndex>(members));
      case 2: return IndexConfig{BTreeIndex{}};
      default: return IndexConfig{HashIndex{}};
    }
  }

  // The kind's own members, each at most once, read like any structure; the
  // other kind's members are not this one's and are left out.
  template <class K>
  static Result<K> read_members(const std::vector<Member>& members) {
    // Example: with kind vector, members m and language yield own = {m}.
    json::Object own;
    for (const auto& [name, value] : members) {
      if (!has_member<K>(name)) continue;
      if (own.find(name) != nullptr) return fail(duplicate_field(name));
      own.insert(name, value);
    }
    const json::Value object(std::move(own));
    json::JsonValueCursor cursor(object);
    // next() consumes the token opening the object before read_struct_map reads its entries.
    auto open = cursor.next();
    if (!open) return fail(std::move(open.error()));
    return detail::read_struct_map<K>(cursor);
  }

  template <Cursor C>
  static Result<IndexConfig> read_array(C& c) {
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    // An empty array has no tag.
    if (!*more) return fail(c.error(missing_field("type")));
    Token tag;
    if (auto r = next_into(c, tag); !r) return fail(std::move(r.error()));
    auto kind = tag_index(c, tag);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
      case 0: return wrap(detail::read_struct_array<TextIndex>(c));
      case 1: return wrap(detail::read_struct_array<VectorIndex>(c));
      default: {
        // btree and hash have no members: whatever follows the tag is passed over.
        for (;;) {
          // Example: ["btree", 1, 2] skips both trailing elements and yields BTreeIndex.
          auto more = c.more();
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
          Token ignored;
          if (auto r = next_into(c, ignored); !r) return fail(std::move(r.error()));
          if (auto r = c.skip(ignored); !r) return fail(std::move(r.error()));
        }
        return *kind == 2 ? IndexConfig{BTreeIndex{}} : IndexConfig{HashIndex{}};
      }
    }
  }

  // Lifts a kind's result into IndexConfig and passes an error on unchanged.
  template <class K>
  static Result<IndexConfig> wrap(Result<K> kind) {
    if (!kind) return fail(std::move(kind.error()));
    return IndexConfig{std::move(*kind)};
  }
};

// default_value is read from the key "default". field_type is the one member a reading must find.
// enums goes out only when not empty, and default, max, min, regex and index only when set.
template <>
struct Describe<FieldTypeSchema> {
  using F = FieldTypeSchema;
  static constexpr std::string_view name = "FieldTypeSchema";
  static constexpr auto fields = std::make_tuple(
      field("field_type", &F::field_type, Presence::Required, WriteRule::Always),
      field("default", &F::default_value, Presence::Defaulted, WriteRule::WhenSet),
      field("unique", &F::unique, Presence::Defaulted, WriteRule::Always),
      field("required", &F::required, Presence::Defaulted, WriteRule::Always),
      field("enums", &F::enums, Presence::Defaulted, WriteRule::WhenNotEmpty),
      field("max", &F::max, Presence::Defaulted, WriteRule::WhenSet),
      field("min", &F::min, Presence::Defaulted, WriteRule::WhenSet),
      field("regex", &F::regex, Presence::Defaulted, WriteRule::WhenSet),
      // No default here: a positional form must carry all nine elements.
      field("index", &F::index, Presence::Optional, WriteRule::WhenSet));
};

// fields must be present; the other four fall back when missing and are always written.
template <>
struct Describe<Schema> {
  static constexpr std::string_view name = "Schema";
  static constexpr auto fields = std::make_tuple(
      field("fields", &Schema::fields, Presence::Required, WriteRule::Always),
      field("version", &Schema::version, Presence::Defaulted, WriteRule::Always),
      field("created_at", &Schema::created_at, Presence::Defaulted, WriteRule::Always),
      field("last_modified", &Schema::last_modified, Presence::Defaulted, WriteRule::Always),
      field("bypass_ripple", &Schema::bypass_ripple, Presence::Defaulted, WriteRule::Always));
};

// collection must be present; analytics falls back when missing and is always written.
template <>
struct Describe<CollectionMetadata> {
  static constexpr std::string_view name = "CollectionMetadata";
  static constexpr auto fields = std::make_tuple(
      field("collection", &CollectionMetadata::collection, Presence::Required, WriteRule::Always),
      field("analytics", &CollectionMetadata::analytics, Presence::Defaulted, WriteRule::Always));
};

}  // namespace marlune::codec

// Each line instantiates one format and direction for one type. Schema gets JSON, value and
// MessagePack, each for reading and writing; the other types get only the combinations listed.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::schema::Schema);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::schema::FieldTypeSchema);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::schema::FieldTypeSchema);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::schema::IndexConfig);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::schema::IndexConfig);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::schema::IndexConfig);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::schema::CollectionMetadata);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::schema::CollectionMetadata);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(marlune::schema::CollectionMetadata);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::schema::CollectionMetadata);
