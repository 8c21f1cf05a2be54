// The bodies the client sends for its part in tool calls: the outcome of a
// client tool the model asked for, and the keepalive that tells the server a
// long-running tool is still at work. Both are written only.
#pragma once

#include <optional>
#include <string>

#include "codec/json_value.hpp"

namespace marlune::chat {

struct ToolResultBody {
  std::string call_id;
  bool success = false;
  // Written only when present; a present JSON null is a result and goes out as null.
  std::optional<json::Value> result;
  std::optional<std::string> error;
  bool operator==(const ToolResultBody&) const = default;
};

struct KeepaliveBody {
  std::string call_id;
  bool keepalive = true;
  bool operator==(const KeepaliveBody&) const = default;
};

}  // namespace marlune::chat
