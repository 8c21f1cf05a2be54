/*
 * Tells the generic codec how each client request, batch item and answer maps to named fields, and
 * adds a codec for Lenient values that reads scalars loosely. Each Describe lists its fields in
 * order, each with a presence (Required or Optional) and a write rule (Always, or WhenSet to leave
 * an unset field out). read_lenient_answer turns a JSON answer into one of three answer types and
 * falls back to a default-built answer instead of failing. The macros at the end instantiate for
 * each type either a reader or a writer, in JSON and MessagePack, plus a value reader for the
 * three loosely read answers.
 */
#include "client/requests.hpp"

#include "model/field_type_codec.hpp"

namespace marlune::codec {

using namespace marlune::client;

// Shorthands for the write rule and presence most fields use.
constexpr auto kAlways = WriteRule::Always;
constexpr auto kRequired = Presence::Required;

// Reads a scalar T where the value is one; any other value, a list or a map
// included, is passed over whole and reads as none.
template <class T>
struct Codec<Lenient<T>> {
  // Lists and maps are skipped whole so the cursor lands after them; a failed skip is the only
  // error this reader returns.
  template <Cursor C>
  static Result<Lenient<T>> read(C& c, const Token& t) {
    if (t.kind == Kind::Map || t.kind == Kind::Array) {
      auto skipped = c.skip(t);
      if (!skipped) return fail(std::move(skipped.error()));
      return Lenient<T>{};
    }
    // A scalar of another type, such as a string where a bool is wanted, gives an empty Lenient
    // instead of failing the whole answer.
    auto value = Codec<T>::read(c, t);
    if (!value) return Lenient<T>{};
    return Lenient<T>{std::move(*value)};
  }
  template <Sink S>
  static void write(S& s, const Lenient<T>& v) {
    // Written through the std::optional codec, so an empty Lenient is written as an unset optional
    // is.
    Codec<std::optional<T>>::write(s, v.value);
  }
};

template <>
struct Describe<UpdateWithActionBody> {
  static constexpr std::string_view name = "UpdateWithActionBody";
  // Both members are required when read and always written.
  static constexpr auto fields = std::make_tuple(field("field", &UpdateWithActionBody::field, kRequired, kAlways),
                                                 field("value", &UpdateWithActionBody::value, kRequired, kAlways));
};

// An unset ripple flag is still written (null): the server reads every item
// positionally in the compact form.
template <>
struct Describe<BatchInsertItem> {
  static constexpr std::string_view name = "BatchInsertItem";
  static constexpr auto fields =
      std::make_tuple(field("data", &BatchInsertItem::data, kRequired, kAlways),
                      field("bypass_ripple", &BatchInsertItem::bypass_ripple, Presence::Optional, kAlways));
};
template <>
struct Describe<BatchUpdateItem> {
  static constexpr std::string_view name = "BatchUpdateItem";
  // Id, data and ripple flag, in that order; the flag is written even when unset, as for inserts.
  static constexpr auto fields =
      std::make_tuple(field("id", &BatchUpdateItem::id, kRequired, kAlways),
                      field("data", &BatchUpdateItem::data, kRequired, kAlways),
                      field("bypass_ripple", &BatchUpdateItem::bypass_ripple, Presence::Optional, kAlways));
};
template <>
struct Describe<BatchDeleteItem> {
  static constexpr std::string_view name = "BatchDeleteItem";
  // Same rule: the ripple flag is always written, after the id.
  static constexpr auto fields =
      std::make_tuple(field("id", &BatchDeleteItem::id, kRequired, kAlways),
                      field("bypass_ripple", &BatchDeleteItem::bypass_ripple, Presence::Optional, kAlways));
};
template <>
struct Describe<BatchInsertQuery> {
  static constexpr std::string_view name = "BatchInsertQuery";
  // Each batch query wraps its single list of items under one key.
  static constexpr auto fields = std::make_tuple(field("inserts", &BatchInsertQuery::inserts, kRequired, kAlways));
};
template <>
struct Describe<BatchUpdateQuery> {
  static constexpr std::string_view name = "BatchUpdateQuery";
  static constexpr auto fields = std::make_tuple(field("updates", &BatchUpdateQuery::updates, kRequired, kAlways));
};
template <>
struct Describe<BatchDeleteQuery> {
  static constexpr std::string_view name = "BatchDeleteQuery";
  static constexpr auto fields = std::make_tuple(field("deletes", &BatchDeleteQuery::deletes, kRequired, kAlways));
};
template <>
struct Describe<BatchOperationResult> {
  static constexpr std::string_view name = "BatchOperationResult";
  // Both members are required, so an answer missing either fails to read.
  static constexpr auto fields =
      std::make_tuple(field("successful", &BatchOperationResult::successful, kRequired, kAlways),
                      field("failed", &BatchOperationResult::failed, kRequired, kAlways));
};
template <>
struct Describe<CollectionsResponse> {
  static constexpr std::string_view name = "CollectionsResponse";
  // The collection list is required, so an answer without it fails to read.
  static constexpr auto fields =
      std::make_tuple(field("collections", &CollectionsResponse::collections, kRequired, kAlways));
};
template <>
struct Describe<KvSetRequest> {
  static constexpr std::string_view name = "KvSetRequest";
  // Unlike the batch items' ripple flag, an unset ttl is left out of the request rather than
  // written.
  static constexpr auto fields =
      std::make_tuple(field("value", &KvSetRequest::value, kRequired, kAlways),
                      field("ttl", &KvSetRequest::ttl, Presence::Optional, WriteRule::WhenSet));
};
template <>
struct Describe<KvFindRequest> {
  static constexpr std::string_view name = "KvFindRequest";
  // An unset pattern is left out; include_expired is always sent.
  static constexpr auto fields =
      std::make_tuple(field("pattern", &KvFindRequest::pattern, Presence::Optional, WriteRule::WhenSet),
                      field("include_expired", &KvFindRequest::include_expired, kRequired, kAlways));
};
template <>
struct Describe<KvKeysRequest> {
  static constexpr std::string_view name = "KvKeysRequest";
  static constexpr auto fields = std::make_tuple(field("keys", &KvKeysRequest::keys, kRequired, kAlways));
};
template <>
struct Describe<KvBatchSetRequest> {
  // The described name drops the Kv prefix the other key-value types carry.
  static constexpr std::string_view name = "BatchSetRequest";
  // Keys and values are sent as two separate lists, followed by the ttl only when set.
  static constexpr auto fields =
      std::make_tuple(field("keys", &KvBatchSetRequest::keys, kRequired, kAlways),
                      field("values", &KvBatchSetRequest::values, kRequired, kAlways),
                      field("ttl", &KvBatchSetRequest::ttl, Presence::Optional, WriteRule::WhenSet));
};
// A missing or null "value" is no value; a positional form holds just the value.
template <>
struct Describe<KvGetResponse> {
  static constexpr std::string_view name = "KvGetResponse";
  static constexpr auto fields =
      std::make_tuple(field("value", &KvGetResponse::value, Presence::Optional, WriteRule::WhenSet));
};
template <>
struct Describe<BeginTransactionRequest> {
  static constexpr std::string_view name = "BeginTransactionRequest";
  static constexpr auto fields =
      std::make_tuple(field("isolation_level", &BeginTransactionRequest::isolation_level, kRequired, kAlways));
};
template <>
struct Describe<RestoreCollectionAnswer> {
  static constexpr std::string_view name = "RestoreCollectionAnswer";
  // Optional, so an answer without the member still reads, leaving it unset.
  static constexpr auto fields = std::make_tuple(
      field("records_restored", &RestoreCollectionAnswer::records_restored, Presence::Optional, WriteRule::Always));
};
template <>
struct Describe<RestoreRecordAnswer> {
  static constexpr std::string_view name = "RestoreRecordAnswer";
  // restore_deleted takes an unset restored as false.
  static constexpr auto fields =
      std::make_tuple(field("restored", &RestoreRecordAnswer::restored, Presence::Optional, WriteRule::Always));
};
template <>
struct Describe<BeginTransactionAnswer> {
  static constexpr std::string_view name = "BeginTransactionAnswer";
  // Optional like the other answers; an answer without an id reads as an unset one rather than an
  // error.
  static constexpr auto fields = std::make_tuple(
      field("transaction_id", &BeginTransactionAnswer::transaction_id, Presence::Optional, WriteRule::Always));
};
template <>
struct Describe<SavepointRequest> {
  static constexpr std::string_view name = "SavepointRequest";
  static constexpr auto fields = std::make_tuple(field("name", &SavepointRequest::name, kRequired, kAlways));
};

}  // namespace marlune::codec

namespace marlune::client {

// Never fails: a non-object answer and one the codec cannot read both give T{}, so a plain true
// returned for a restore reads as not restored.
template <class T>
T read_lenient_answer(const json::Value& answer) {
  // A list would otherwise be read by position, its first element taken for
  // the first member.
  if (!answer.is_object()) return T{};
  // Uses the value reader instantiated at the end of this file, reading the object's members by
  // name.
  auto read = codec::from_value<T>(answer);
  return read ? std::move(*read) : T{};
}

// The template is defined only in this file, so these three answer types are the ones other files
// can link against.
template RestoreCollectionAnswer read_lenient_answer<RestoreCollectionAnswer>(const json::Value&);
template RestoreRecordAnswer read_lenient_answer<RestoreRecordAnswer>(const json::Value&);
template BeginTransactionAnswer read_lenient_answer<BeginTransactionAnswer>(const json::Value&);

}  // namespace marlune::client

// Request types get writers only and answer types readers only, each in JSON and MessagePack form.
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::UpdateWithActionBody);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::UpdateWithActionBody);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::ActionSequence);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::ActionSequence);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::BatchInsertQuery);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::BatchInsertQuery);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::BatchUpdateQuery);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::BatchUpdateQuery);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::BatchDeleteQuery);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::BatchDeleteQuery);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::client::BatchOperationResult);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::client::BatchOperationResult);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::client::CollectionsResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::client::CollectionsResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::KvSetRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::KvSetRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::KvFindRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::KvFindRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::KvKeysRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::KvKeysRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::KvBatchSetRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::KvBatchSetRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::client::KvGetResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::client::KvGetResponse);
// The key flag list and the plain JSON value list are read-only answers too.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(std::vector<marlune::client::KeyFlag>);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(std::vector<marlune::client::KeyFlag>);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(std::vector<marlune::json::Value>);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(std::vector<marlune::json::Value>);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::BeginTransactionRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::BeginTransactionRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::client::SavepointRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::client::SavepointRequest);
// Answers read loosely from a JSON value.
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::client::RestoreCollectionAnswer);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::client::RestoreRecordAnswer);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::client::BeginTransactionAnswer);
