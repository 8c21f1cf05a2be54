// Reads records, lists of records and field values from arbitrary bytes as
// JSON and as MessagePack; whatever is accepted must write and read back to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codec/io.hpp"
#include "codec/msgpack.hpp"
#include "model/field_type.hpp"

using marlune::types::FieldType;
using marlune::types::Record;
using Records = std::vector<Record>;

namespace {

// NaN never equals itself and JSON turns it into null, so compare only
// through MessagePack, which keeps every value a reader can produce.
template <class T>
void check_msgpack_round_trip(const T& value) {
  auto bytes = marlune::codec::to_msgpack(value, marlune::codec::MsgpackLayout::Compact);
  if (!bytes) std::abort();
  auto back = marlune::codec::from_msgpack<T>(*bytes);
  if (!back) std::abort();
  auto again = marlune::codec::to_msgpack(*back, marlune::codec::MsgpackLayout::Compact);
  if (!again || *again != *bytes) std::abort();
}

template <class T>
void check_json_round_trip(const T& value) {
  auto text = marlune::codec::to_json(value);
  auto back = marlune::codec::from_json<T>(text);
  if (!back) std::abort();
  if (marlune::codec::to_json(*back) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto v = marlune::codec::from_json<FieldType>(input)) {
    check_json_round_trip(*v);
    check_msgpack_round_trip(*v);
  }
  if (auto r = marlune::codec::from_json<Record>(input)) check_json_round_trip(*r);
  // Both formats share one nesting limit, so what MessagePack gives can be
  // carried in JSON too.
  if (auto v = marlune::codec::from_msgpack<FieldType>(input)) {
    check_msgpack_round_trip(*v);
    check_json_round_trip(*v);
  }
  if (auto r = marlune::codec::from_msgpack<Record>(input)) {
    check_msgpack_round_trip(*r);
    check_json_round_trip(*r);
  }
  // A list of records is read by its own path (one allocation per answer).
  if (auto rs = marlune::codec::from_json<Records>(input)) {
    check_json_round_trip(*rs);
    check_msgpack_round_trip(*rs);
  }
  if (auto rs = marlune::codec::from_msgpack<Records>(input)) {
    check_msgpack_round_trip(*rs);
    check_json_round_trip(*rs);
  }
  return 0;
}
