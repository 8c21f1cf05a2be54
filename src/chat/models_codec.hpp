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
// whose value is null; any other string is Unknown, never an error.
template <>
struct Codec<chat::ProviderState> {
  template <Cursor C>
  static Result<chat::ProviderState> read(C& c, const Token& t) {
    if (t.kind == Kind::String) return by_name(t.text);
    if (t.kind != Kind::Map) return fail(c.error(invalid_type(t, "string or map")));
    if (t.count != kUnknownCount && t.count != 1) return fail(c.error(invalid_value(t, "map with a single key")));
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(c.error(invalid_value(t, "map with a single key")));
    Token key;
    if (auto r = next_into(c, key); !r) return fail(std::move(r.error()));
    if (key.kind != Kind::String) return fail(c.error(invalid_type(key, "variant identifier")));
    const chat::ProviderState state = by_name(key.text);
    Token unit;
    if (auto r = next_into(c, unit); !r) return fail(std::move(r.error()));
    if (unit.kind != Kind::Null) return fail(c.error(invalid_type(unit, "unit variant")));
    more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(c.error(invalid_value(t, "map with a single key")));
    return state;
  }
  template <Sink S>
  static void write(S& s, chat::ProviderState v) { s.string(chat::provider_state_name(v)); }

 private:
  static chat::ProviderState by_name(std::string_view name) {
    for (std::size_t i = 0; i < kProviderStateNames.size(); ++i)
      if (kProviderStateNames[i] == name) return static_cast<chat::ProviderState>(i);
    return chat::ProviderState::Unknown;
  }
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
