// The answer to a save of a stored function, read apart from the operations:
// describing it here keeps the generic readers out of the file that only uses
// the function model's own instantiations.
#include "codec/describe.hpp"

namespace marlune::client {

struct FunctionResponse {
  std::string status;
  std::string id;
};

}  // namespace marlune::client

namespace marlune::codec {

template <>
struct Describe<client::FunctionResponse> {
  static constexpr std::string_view name = "FunctionResponse";
  static constexpr auto fields =
      std::make_tuple(field("status", &client::FunctionResponse::status, Presence::Required, WriteRule::Always),
                      field("id", &client::FunctionResponse::id, Presence::Required, WriteRule::Always));
};

}  // namespace marlune::codec

namespace marlune::client {

// (status, id) of a save's answer body, or the reader's error.
codec::Result<std::pair<std::string, std::string>> read_function_response(std::string_view body) {
  auto answer = codec::from_json<FunctionResponse>(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::pair{std::move(answer->status), std::move(answer->id)};
}

}  // namespace marlune::client
