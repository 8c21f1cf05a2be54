// Wire descriptions of the tool-call bodies.
#pragma once

#include "chat/tools.hpp"
#include "codec/describe.hpp"

namespace marlune::codec {

// call_id and success are written on every write; result and error only when their optional holds
// a value, so a body with neither carries just the two required keys.
template <>
struct Describe<chat::ToolResultBody> {
  using T = chat::ToolResultBody;
  static constexpr std::string_view name = "ToolResultBody";
  static constexpr auto R = Presence::Required;
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field("call_id", &T::call_id, R, WriteRule::Always), field("success", &T::success, R, WriteRule::Always),
      field("result", &T::result, O, WriteRule::WhenSet), field("error", &T::error, O, WriteRule::WhenSet));
};

// keepalive is written on every write even though it defaults to true, so the body always has both
// keys.
template <>
struct Describe<chat::KeepaliveBody> {
  using T = chat::KeepaliveBody;
  static constexpr std::string_view name = "KeepaliveBody";
  static constexpr auto R = Presence::Required;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields =
      std::make_tuple(field("call_id", &T::call_id, R, A), field("keepalive", &T::keepalive, R, A));
};

}  // namespace marlune::codec
