// Wire descriptions of the model list and the provider states.
#pragma once

#include <array>

#include "chat/models.hpp"
#include "codec/describe.hpp"

namespace marlune::codec {

inline constexpr std::array<std::string_view, 9> kProviderStateNames = {
    "ok",          "not_configured", "auth_failed", "permission_denied", "billing",
    "rate_limited", "unavailable",   "unreachable", "request_error"};

// A state is a string, or a map of one member whose key is the state and
// whose value is null; any other name is Unknown, never an error.
template <>
struct Describe<chat::ProviderState> {
  static constexpr auto names = kProviderStateNames;
  static constexpr std::string_view expected = "a provider state";
  static constexpr chat::ProviderState otherwise = chat::ProviderState::Unknown;
  static constexpr std::string_view otherwise_name = "unknown";
};

template <>
struct Describe<chat::ProviderStatus> {
  using T = chat::ProviderStatus;
  static constexpr std::string_view name = "ProviderStatus";
  static constexpr auto R = Presence::Required;
  static constexpr auto D = Presence::Defaulted;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields = std::make_tuple(
      field("status", &T::status, R, A), field("verified", &T::verified, R, A),
      field("http_status", &T::http_status, D, A), field("message", &T::message, D, A),
      field("model_count", &T::model_count, D, A));
};

// "gemini" and "providers" came later than the first three lists: an answer
// without them (or an array that stops after the third element) is whole.
template <>
struct Describe<chat::Models> {
  using T = chat::Models;
  static constexpr std::string_view name = "Models";
  static constexpr auto R = Presence::Required;
  static constexpr auto D = Presence::Defaulted;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields = std::make_tuple(
      field("openai", &T::openai, R, A), field("anthropic", &T::anthropic, R, A),
      field("perplexity", &T::perplexity, R, A), field("gemini", &T::gemini, D, A),
      field("providers", &T::providers, D, A));
};

}  // namespace marlune::codec
