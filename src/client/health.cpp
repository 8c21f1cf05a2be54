// Health: one unauthenticated request, no retry; every failure collapses into
// the unreachable snapshot.
#include "client/operation.hpp"

namespace marlune::client {

// A failed base URL join, a transport error, a non-2xx status or an unparsable body each end in
// the unreachable snapshot, so this awaitable never carries an error; no token is put into the
// spec.
boost::asio::awaitable<health::HealthStatus> Client::health_status() const {
  auto url = http_->base_url().join("/api/health");
  if (!url) co_return health::HealthStatus::unreachable();
  http::RequestSpec spec;
  spec.url = &*url;
  spec.headers = http::HeaderMode::AuthOnly;
  auto response = co_await http_->send(spec);
  if (!response || response->status < 200 || response->status > 299) co_return health::HealthStatus::unreachable();
  auto body = json::parse(response->body);
  if (!body) co_return health::HealthStatus::unreachable();
  co_return health::parse_health_status(*body);
}

// Only reachability counts: a server answering "degraded" or with integrity_ok false still
// succeeds here.
Task<Unit> Client::health() const {
  auto status = co_await health_status();
  if (!status.reachable) co_return error::fail(Error::connection("health check failed"));
  co_return Unit{};
}

}  // namespace marlune::client
