// Reads arbitrary bytes as a pipeline stage (the dispatch and every kind's
// reader), as a condition, and as a whole stored function. Whatever is
// accepted must write, in either form, a text that reads back to the same
// thing and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "functions/condition.hpp"
#include "functions/stage.hpp"
#include "functions/user_function.hpp"

namespace {

template <class T>
void check_round_trip(const T& value) {
  const std::string text = marlune::codec::to_json(value);
  auto back = marlune::codec::from_json<T>(text);
  if (!back || marlune::codec::to_json(*back) != text) std::abort();
  // The value form differs in the order of keys and the spelling of 32-bit
  // floats only: read back, it gives the same value again.
  const marlune::json::Value as_value = marlune::codec::to_value(value);
  auto from_value = marlune::codec::from_json<T>(marlune::json::to_string(as_value));
  if (!from_value || marlune::codec::to_value(*from_value) != as_value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto stage = marlune::codec::from_json<marlune::functions::Function>(input)) check_round_trip(*stage);
  if (auto condition = marlune::codec::from_json<marlune::functions::FunctionCondition>(input))
    check_round_trip(*condition);
  if (auto function = marlune::codec::from_json<marlune::functions::UserFunction>(input)) check_round_trip(*function);
  if (auto result = marlune::codec::from_json<marlune::functions::FunctionResult>(input))
    (void)marlune::functions::stats_to_value(result->stats);
  return 0;
}
