// Any bytes may arrive as a JSON answer that is turned into MessagePack on a
// worker thread. The transcoder must accept exactly the texts the JSON reader
// accepts, refuse the others with the reader's error, and give bytes that read
// back to the value the reader gives; its one-pass path must give the same
// bytes as the whole function, and the list-of-records form must take exactly
// the arrays of objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/io.hpp"
#include "codec/json_to_msgpack.hpp"
#include "codec/json_value.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_list_of_objects(const marlune::json::Value& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value.as_array()) {
    if (!item.is_object()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = marlune::json::parse(text);
  const auto packed = marlune::codec::json_to_msgpack(text);
  const auto records = marlune::codec::json_records_to_msgpack(text);
  const auto fast = marlune::codec::json_to_msgpack_fast(text, false);
  const auto fast_records = marlune::codec::json_to_msgpack_fast(text, true);

  if (!value) {
    require(!packed && packed.error().message == value.error().message);
    require(!records && !fast && !fast_records);
    return 0;
  }
  require(packed.has_value());
  if (fast) require(*fast == *packed);
  const auto back = marlune::codec::from_msgpack<marlune::json::Value>(*packed);
  require(back.has_value() && *back == *value);

  require(records.has_value() == is_list_of_objects(*value));
  if (records) require(*records == *packed);
  if (fast_records) require(records && *fast_records == *records);
  return 0;
}
