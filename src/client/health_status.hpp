// The server's health answer, condensed into a snapshot that never fails: a
// server that cannot be asked, or answers with something unusable, is simply
// unreachable.
#pragma once

#include <optional>
#include <string>

#include "codec/json_value.hpp"

namespace marlune::health {

struct HealthStatus {
  std::string status;                 // the server's word; "degraded" when none, "unknown" when unreachable
  std::optional<json::Value> detail;  // the whole answer, when one was received
  bool reachable = false;
  bool integrity_ok = false;

  static HealthStatus unreachable();
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

HealthStatus parse_health_status(const json::Value& body);

}  // namespace marlune::health
