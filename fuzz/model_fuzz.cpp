// Reads arbitrary bytes, as JSON and as MessagePack, as every query, schema
// and search type a server answers with or a caller hands over: schemas and
// their fields and indexes, collection metadata, search and distinct-value
// answers, find options. Whatever is accepted must write, in each form the
// type is written in, something that reads back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "model/query.hpp"
#include "model/schema.hpp"
#include "model/search.hpp"

namespace codec = marlune::codec;
namespace json = marlune::json;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void json_round_trip(const T& value) {
  const std::string text = codec::to_json(value);
  auto back = codec::from_json<T>(text);
  require(back.has_value() && codec::to_json(*back) == text);
}

// Through the value form (what the module turns into Python objects).
template <class T>
void value_round_trip(const T& value) {
  const json::Value as_value = codec::to_value(value);
  auto back = codec::from_json<T>(json::to_string(as_value));
  require(back.has_value() && codec::to_value(*back) == as_value);
}

// Compared as bytes: a value read from MessagePack may hold a NaN.
template <class T>
void msgpack_round_trip(const T& value) {
  auto bytes = codec::to_msgpack(value, codec::MsgpackLayout::Compact);
  require(bytes.has_value());
  auto back = codec::from_msgpack<T>(*bytes);
  require(back.has_value());
  auto again = codec::to_msgpack(*back, codec::MsgpackLayout::Compact);
  require(again.has_value() && *again == *bytes);
}

void schema_types(std::string_view input) {
  using namespace marlune::schema;
  if (auto s = codec::from_json<Schema>(input)) {
    json_round_trip(*s);
    value_round_trip(*s);
    msgpack_round_trip(*s);
  }
  if (auto s = codec::from_msgpack<Schema>(input)) {
    msgpack_round_trip(*s);
    json_round_trip(*s);
  }
  if (auto f = codec::from_json<FieldTypeSchema>(input)) json_round_trip(*f);
  if (auto i = codec::from_json<IndexConfig>(input)) json_round_trip(*i);
  if (auto m = codec::from_json<CollectionMetadata>(input)) value_round_trip(*m);
  if (auto m = codec::from_msgpack<CollectionMetadata>(input)) (void)codec::to_value(*m);
}

void search_types(std::string_view input) {
  using namespace marlune::search;
  if (auto r = codec::from_json<SearchResponse>(input)) value_round_trip(*r);
  if (auto r = codec::from_msgpack<SearchResponse>(input)) (void)codec::to_value(*r);
  if (auto r = codec::from_json<DistinctValuesResponse>(input)) value_round_trip(*r);
  if (auto r = codec::from_msgpack<DistinctValuesResponse>(input)) (void)codec::to_value(*r);
}

// Find options come from the caller as a value, and go out as JSON and as
// MessagePack.
void query(std::string_view input) {
  auto value = json::parse(input);
  if (!value) return;
  auto q = codec::from_value<marlune::types::Query>(*value);
  if (!q) return;
  auto back = json::parse(codec::to_json(*q));
  require(back.has_value());
  auto again = codec::from_value<marlune::types::Query>(*back);
  require(again.has_value() && *again == *q);
  require(codec::to_msgpack(*q, codec::MsgpackLayout::Compact).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  schema_types(input);
  search_types(input);
  query(input);
  return 0;
}
