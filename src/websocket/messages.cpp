/*
 * Turns requests into JSON text or MessagePack bytes as internally tagged records with the "type"
 * entry first, and turns either format back into a response. Reading walks the frame once with a
 * format cursor. It takes the tag from the "type" entry of a map, wherever that entry stands, or
 * from the first element of an array, and buffers every other entry as Content. Only after the
 * whole frame is seen is the buffer replayed through ContentCursor into the chosen variant's
 * codec. When those fields cannot be read, salvage_key pulls a message id or chat id out of the
 * buffer, so the failure can still be routed to its waiter or stream.
 */
#include "websocket/messages.hpp"

#include <array>
#include <utility>

#include "websocket/messages_codec.hpp"

namespace marlune::websocket {

namespace {

using codec::Kind;
using codec::Token;

// ---- writing: internally tagged, "type" first ----

template <class T, class S>
void write_tagged(S& s, const T& value) {
  // The count starts at 1 for the "type" entry because begin_struct needs the length up front; for
  // example, three fields with one not written gives 3.
  std::size_t written = 1;
  codec::detail::for_each_field<T>([&](const auto& d) { written += codec::detail::is_written(d, value); });
  s.begin_struct(written);
  s.field("type");
  s.string(codec::Describe<T>::name);
  // This pass must skip exactly the fields the counting pass skipped, or the declared length and
  // the entries written would disagree.
  codec::detail::for_each_field<T>([&](const auto& d) {
    if (!codec::detail::is_written(d, value)) return;
    s.field(d.key);
    using Member = std::remove_cvref_t<decltype(value.*(d.member))>;
    codec::Codec<Member>::write(s, value.*(d.member));
  });
  s.end_struct();
}

// ---- reading: the entries of a message are buffered until the tag is known ----

// One buffered value, as the frame held it: binary data and the integer keys
// of rejected widths stay distinguishable, which a JSON value could not do.
struct Content {
  Kind kind = Kind::Null;
  // A map key that was an unsigned integer in the uint 16 or uint 32
  // encoding: never a field position, so it reads as a key of a wrong kind.
  bool rejected_key = false;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::int8_t ext_type = 0;
  std::string text;
  std::vector<Content> items;  // an array's elements; a map's keys and values, alternating
};

Token token_of(const Content& c) {
  Token t;
  t.kind = c.kind;
  t.boolean = c.boolean;
  t.u = c.u;
  t.i = c.i;
  t.f = c.f;
  t.ext_type = c.ext_type;
  t.text = c.text;
  if (c.kind == Kind::Array) t.count = static_cast<std::uint32_t>(c.items.size());
  // A map's items alternate key and value, so 6 buffered items are reported as 3 entries.
  if (c.kind == Kind::Map) t.count = static_cast<std::uint32_t>(c.items.size() / 2);
  if (c.rejected_key) {
    t.kind = Kind::Int;  // told as "integer `n`", refused as a field identifier
    t.i = static_cast<std::int64_t>(c.u);
  }
  return t;
}

// Reads buffered values with the machinery's readers. Its errors carry no
// position, and an array longer than its record counts all its elements.
class ContentCursor {
 public:
  explicit ContentCursor(const Content& root) : root_(root) {}

  // The first call yields the root; every later call yields the next child of the innermost open
  // container. A container yielded this way gets its own frame, so more() then walks its children.
  codec::Result<Token> next() {
    const Content* node = nullptr;
    if (!started_) {
      started_ = true;
      node = &root_;
    } else {
      if (stack_.empty() || stack_.back().pos >= stack_.back().node->items.size())
        return codec::fail("unexpected end of message");
      Frame& f = stack_.back();
      node = &f.node->items[f.pos++];
    }
    if (node->kind == Kind::Array || node->kind == Kind::Map) stack_.push_back({node, 0});
    return token_of(*node);
  }
  // A true answer keeps the container open; a false one pops its frame, so each container must be
  // drained to false before its parent's next entry can be reached.
  codec::Result<bool> more() {
    if (stack_.empty()) return codec::fail("unexpected end of message");
    if (stack_.back().pos < stack_.back().node->items.size()) return true;
    stack_.pop_back();
    return false;
  }
  codec::Result<void> skip(const Token& token) {
    // Drops the frame that next() just pushed for this container, so its children are passed over
    // unread.
    if ((token.kind == Kind::Array || token.kind == Kind::Map) && !stack_.empty()) stack_.pop_back();
    return {};
  }
  codec::Result<void> finish() { return {}; }
  codec::Error error(std::string message) const { return codec::Error{std::move(message)}; }
  codec::Error too_many_elements(std::size_t expected) const {
    // Reports the innermost container's full size; for example, a 5-element array read as a
    // 3-field record reports 5.
    const std::size_t all = stack_.empty() ? 0 : stack_.back().node->items.size();
    return error(codec::invalid_length(
        all, expected == 1 ? std::string("1 element in sequence") : std::to_string(expected) + " elements in sequence"));
  }
  static constexpr bool human_readable = true;

 private:
  struct Frame {
    const Content* node;
    std::size_t pos;
  };
  const Content& root_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

// Tells, before a map key is read, whether it is an integer of a width that
// cannot name a field. Only MessagePack has such keys.
struct NoNarrowKeys {
  bool operator()() const { return false; }
};
struct MsgpackNarrowKeys {
  const codec::MsgpackCursor* cursor;
  std::string_view bytes;
  // Must be asked before next() consumes the key, because it peeks at the byte at the cursor's
  // current offset; at or past the end it answers false.
  bool operator()() const {
    const std::size_t at = cursor->offset();
    if (at >= bytes.size()) return false;
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    return lead == 0xcd || lead == 0xce;  // uint 16, uint 32
  }
};

// Copies one token and, for a container, every child recursively, reading each map entry as a key
// then a value. The first failure at any depth abandons the whole value.
template <class C, class Narrow>
codec::Result<Content> buffer_value(C& c, const Token& t, const Narrow& narrow) {
  Content v;
  v.kind = t.kind;
  v.boolean = t.boolean;
  v.u = t.u;
  v.i = t.i;
  v.f = t.f;
  v.ext_type = t.ext_type;
  if (t.kind == Kind::String || t.kind == Kind::Bytes || t.kind == Kind::Ext) v.text = std::string(t.text);
  if (t.kind != Kind::Array && t.kind != Kind::Map) return v;
  for (;;) {
    auto more = c.more();
    if (!more) return codec::fail(std::move(more.error()));
    if (!*more) return v;
    const bool narrow_key = t.kind == Kind::Map && narrow();
    auto item = c.next();
    if (!item) return codec::fail(std::move(item.error()));
    auto content = buffer_value(c, *item, narrow);
    if (!content) return content;
    // Only a key that actually decoded as an unsigned integer is marked; any other key kind read
    // at a narrow-looking offset stays as it is.
    content->rejected_key = narrow_key && content->kind == Kind::UInt;
    v.items.push_back(std::move(*content));
    if (t.kind != Kind::Map) continue;
    auto value = c.next();
    if (!value) return codec::fail(std::move(value.error()));
    auto value_content = buffer_value(c, *value, narrow);
    if (!value_content) return value_content;
    v.items.push_back(std::move(*value_content));
  }
}

// The position of each name is the variant's index: read_tag returns it, and read_fields and
// salvage_key switch on it, so reordering this list would break all three.
constexpr std::array<std::string_view, 8> kVariantNames = {
    "Success", "Error", "SchemaChanged", "ChatStreamChunk", "ChatStreamEnd", "ChatStreamError", "MutationNotification",
    "ClientToolCall"};

std::string variant_list() {
  std::string text = "one of ";
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += kVariantNames[i];
    text += '`';
  }
  return text;
}

// A string, or bytes that are valid UTF-8, is matched by name, and an unknown name fails with all
// eight names listed. An unsigned integer is taken as an index only from a cursor whose
// human_readable is false; 6 gives MutationNotification, while 8 fails. Any other kind is a type
// error.
template <class C>
codec::Result<std::size_t> read_tag(C& c, const Token& tag) {
  const bool by_name = tag.kind == Kind::String || (tag.kind == Kind::Bytes && codec::valid_utf8(tag.text));
  if (by_name) {
    for (std::size_t i = 0; i < kVariantNames.size(); ++i)
      if (kVariantNames[i] == tag.text) return i;
    return codec::fail(c.error(codec::unknown_variant(tag.text, variant_list())));
  }
  if (tag.kind == Kind::UInt && !C::human_readable) {
    if (tag.u < kVariantNames.size()) return static_cast<std::size_t>(tag.u);
    return codec::fail(c.error(codec::invalid_value(tag, "variant index 0 <= i < 8")));
  }
  return codec::fail(c.error(codec::invalid_type(tag, "variant identifier")));
}

bool is_name(const Token& key, std::string_view name) {
  return (key.kind == Kind::String || key.kind == Kind::Bytes) && key.text == name;
}

// The text of a buffered record's field, by name or position, when it is text.
std::optional<std::string> field_text(const Content* record, std::string_view name, std::size_t position) {
  const Content* value = nullptr;
  if (record == nullptr) return std::nullopt;
  if (record->kind == Kind::Array) {
    if (position < record->items.size()) value = &record->items[position];
  } else if (record->kind == Kind::Map) {
    for (std::size_t k = 0; k + 1 < record->items.size() && value == nullptr; k += 2) {
      const Content& key = record->items[k];
      const bool names = ((key.kind == Kind::String || key.kind == Kind::Bytes) && key.text == name) ||
                         (key.kind == Kind::UInt && !key.rejected_key && key.u == position);
      if (names) value = &record->items[k + 1];
    }
  }
  if (value == nullptr) return std::nullopt;
  if (value->kind == Kind::String || (value->kind == Kind::Bytes && codec::valid_utf8(value->text)))
    return value->text;
  return std::nullopt;
}

const Content* field_content(const Content& record, std::string_view name, std::size_t position) {
  // For a non-map scalar, items is empty, so the loop finds nothing and nullptr results.
  if (record.kind == Kind::Array) return position < record.items.size() ? &record.items[position] : nullptr;
  for (std::size_t k = 0; k + 1 < record.items.size(); k += 2) {
    const Content& key = record.items[k];
    if (((key.kind == Kind::String || key.kind == Kind::Bytes) && key.text == name) ||
        (key.kind == Kind::UInt && !key.rejected_key && key.u == position))
      return &record.items[k + 1];
  }
  return nullptr;
}

// What routes a message whose fields could not be read: an answer's message
// id, a chat event's chat id.
std::optional<std::string> salvage_key(std::size_t variant, const Content& fields) {
  // Success looks for its own id at position 1 and then in its payload; Error looks at position 2;
  // ChatStreamChunk, ChatStreamEnd, ChatStreamError and ClientToolCall take the payload's chat_id
  // at position 0.
  switch (variant) {
    case kSuccess:
      if (auto own = field_text(&fields, "messageId", 1)) return own;
      return field_text(field_content(fields, "payload", 0), "messageId", 1);
    case kError: return field_text(&fields, "messageId", 2);
    case 3:
    case kChatStreamEnd:
    case kChatStreamError:
    case 7: return field_text(field_content(fields, "payload", 0), "chat_id", 0);
    default: return std::nullopt;
  }
}

template <class V>
codec::Result<WebSocketResponse> read_variant(const Content& fields) {
  ContentCursor c(fields);
  auto first = c.next();
  if (!first) return codec::fail(std::move(first.error()));
  auto value = codec::Codec<V>::read(c, *first);
  if (!value) return codec::fail(std::move(value.error()));
  return WebSocketResponse(std::in_place_type<V>, std::move(*value));
}

codec::Result<WebSocketResponse> read_fields(std::size_t variant, const Content& fields) {
  switch (variant) {
    case 0: return read_variant<response::Success>(fields);
    case 1: return read_variant<response::Error>(fields);
    case 2: return read_variant<response::SchemaChanged>(fields);
    case 3: return read_variant<response::ChatStreamChunk>(fields);
    case 4: return read_variant<response::ChatStreamEnd>(fields);
    case 5: return read_variant<response::ChatStreamError>(fields);
    case 6: return read_variant<response::MutationNotification>(fields);
    // read_tag never yields more than 7, so the default case can only be ClientToolCall.
    default: return read_variant<response::ClientToolCall>(fields);
  }
}

std::unexpected<ReadFailure> failure(codec::Error error, std::optional<std::size_t> variant = {},
                                     std::optional<std::string> key = {}) {
  return std::unexpected(ReadFailure{std::move(error), variant, std::move(key)});
}

// The tag may stand after the fields it governs, so every other entry is
// buffered until the whole map is seen; the fields are read from the buffer.
template <class C, class Narrow>
ReadResult read_message(C& c, const Narrow& narrow) {
  auto first = c.next();
  if (!first) return failure(std::move(first.error()));
  if (first->kind != Kind::Map && first->kind != Kind::Array)
    return failure(c.error(codec::invalid_type(*first, "internally tagged enum WebSocketResponse")));
  Content fields;
  fields.kind = first->kind;
  std::optional<std::size_t> variant;
  const bool is_map = first->kind == Kind::Map;
  for (bool first_element = true;; first_element = false) {
    auto more = c.more();
    if (!more) return failure(std::move(more.error()), variant);
    if (!*more) break;
    const bool narrow_key = is_map && narrow();
    auto item = c.next();
    if (!item) return failure(std::move(item.error()), variant);
    // A map such as {"messageId":"a","type":"Success",…} has its tag taken from wherever "type"
    // stands. For an array such as ["Error", …], the tag is the first element itself, and the rest
    // are buffered as positional fields.
    if ((is_map && is_name(*item, "type")) || (!is_map && first_element)) {
      if (variant) return failure(c.error(codec::duplicate_field("type")), variant);
      Token tag = *item;
      if (is_map) {
        auto value = c.next();
        // Tag failures carry no variant, so route_unreadable drops them.
        if (!value) return failure(std::move(value.error()));
        tag = *value;
      }
      auto index = read_tag(c, tag);
      if (!index) return failure(std::move(index.error()));
      variant = *index;
      continue;
    }
    auto content = buffer_value(c, *item, narrow);
    if (!content) return failure(std::move(content.error()), variant);
    // Top-level keys are marked the same way as nested ones, so a uint 16 key never matches field
    // position 0 or 1.
    content->rejected_key = narrow_key && content->kind == Kind::UInt;
    fields.items.push_back(std::move(*content));
    if (!is_map) continue;
    auto value = c.next();
    if (!value) return failure(std::move(value.error()), variant);
    auto value_content = buffer_value(c, *value, narrow);
    if (!value_content) return failure(std::move(value_content.error()), variant);
    fields.items.push_back(std::move(*value_content));
  }
  // A frame with no tag at all fails without a variant and is dropped.
  if (!variant) return failure(c.error(codec::missing_field("type")));
  if constexpr (C::human_readable) {
    // From here on the tag is known, so each failure carries the salvaged key; route_unreadable
    // needs both the key and the variant to reach a waiter or a stream.
    if (auto end = c.finish(); !end) return failure(std::move(end.error()), variant, salvage_key(*variant, fields));
  }
  auto message = read_fields(*variant, fields);
  if (!message) return failure(std::move(message.error()), variant, salvage_key(*variant, fields));
  return std::move(*message);
}

}  // namespace

// Unlike write_msgpack, this reports no error, because the text writer's result is not checked.
void write_json(std::string& out, const WebSocketRequest& request) {
  codec::JsonTextWriter w(out);
  std::visit([&](const auto& r) { write_tagged(w, r); }, request);
}

codec::Result<void> write_msgpack(std::string& out, const WebSocketRequest& request) {
  codec::MsgpackWriter w(out, codec::MsgpackLayout::Named);
  std::visit([&](const auto& r) { write_tagged(w, r); }, request);
  if (w.error()) return codec::fail(*w.error());
  return {};
}

// A Success prefers its top-level id over its payload's; an Error has only the top-level one;
// every other variant gives nullopt and is routed as keyless. The view points into the response,
// so it must not outlive it.
std::optional<std::string_view> answer_key(const WebSocketResponse& response) {
  if (const auto* s = std::get_if<response::Success>(&response)) {
    if (s->message_id) return *s->message_id;
    if (s->payload.message_id) return *s->payload.message_id;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<response::Error>(&response)) {
    if (e->message_id) return *e->message_id;
  }
  return std::nullopt;
}

ReadResult read_json(std::string_view text) {
  codec::JsonTextCursor c(text);
  return read_message(c, NoNarrowKeys{});
}

// The narrow-key check reads this same cursor's offset over these same bytes, so both must refer
// to one frame.
ReadResult read_msgpack(std::string_view bytes) {
  codec::MsgpackCursor c(bytes);
  return read_message(c, MsgpackNarrowKeys{&c, bytes});
}

}  // namespace marlune::websocket
