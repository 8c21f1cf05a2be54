/*
 * Turns a parsed health body into a HealthStatus. A body that is not an object counts as
 * unreachable; any other body gives a reachable snapshot with a status word, an integrity flag and
 * the whole body kept as detail.
 */
#include "client/health_status.hpp"

namespace marlune::health {

HealthStatus HealthStatus::unreachable() { return HealthStatus{"unknown", std::nullopt, false, false}; }

HealthStatus parse_health_status(const json::Value& body) {
  if (!body.is_object()) return HealthStatus::unreachable();
  const auto& object = body.as_object();
  HealthStatus health;
  health.reachable = true;
  const json::Value* status = object.find("status");
  health.status = status && status->is_string() && !status->as_string().empty() ? status->as_string() : "degraded";
  // A boolean "integrity_ok" wins; otherwise a nested "integrity" object's boolean "healthy"
  // decides; any other shape leaves integrity_ok false.
  if (const json::Value* ok = object.find("integrity_ok"); ok && ok->is_bool()) {
    health.integrity_ok = ok->as_bool();
  } else if (const json::Value* integrity = object.find("integrity"); integrity && integrity->is_object()) {
    const json::Value* healthy = integrity->as_object().find("healthy");
    health.integrity_ok = healthy && healthy->is_bool() && healthy->as_bool();
  }
  health.detail = body;
  return health;
}

}  // namespace marlune::health
