// Which language models the server can use: the model names of each
// provider and each provider's state. Read only, and only from JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marlune::chat {

// A provider's state as the server names it. A name this client does not
// know reads as Unknown rather than failing the whole answer, so a server
// that adds states does not break the model list.
enum class ProviderState : std::uint8_t {
  Ok,
  NotConfigured,
  AuthFailed,
  PermissionDenied,
  Billing,
  RateLimited,
  Unavailable,
  Unreachable,
  RequestError,
  Unknown,
};

// The wire name of a state ("ok", ...); "unknown" for Unknown.
std::string_view provider_state_name(ProviderState state);

struct ProviderStatus {
  ProviderState status = ProviderState::Unknown;
  bool verified = false;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> message;
  std::optional<std::uint64_t> model_count;
  bool operator==(const ProviderStatus&) const = default;
};

struct Models {
  std::vector<std::string> openai;
  std::vector<std::string> anthropic;
  std::vector<std::string> perplexity;
  std::vector<std::string> gemini;  // empty when the server leaves it out
  // By provider name; a name given twice keeps the status given last.
  std::map<std::string, ProviderStatus> providers;
  bool operator==(const Models&) const = default;
};

}  // namespace marlune::chat
