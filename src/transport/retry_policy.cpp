/*
 * Computes the waits and the per-kind hints that RetryPolicy::execute combines: a hint decides
 * both whether an error is retried and how long the retry waits.
 */
#include "transport/retry_policy.hpp"

#include <algorithm>

#include "net/runtime.hpp"

namespace marlune::retry {

boost::asio::awaitable<bool> sleep_on_runtime(Delay delay) {
  auto slept = co_await net::sleep_for(delay);
  co_return slept.has_value();
}

Delay RetryPolicy::backoff_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after_secs) const {
  // A hint is used as is up to 60 s, so a retry-after of 120 s waits 60 s.
  if (retry_after_secs) return std::chrono::seconds(std::min<std::uint64_t>(*retry_after_secs, 60));
  constexpr Delay cap = std::chrono::seconds(30);
  // Retry 1 uses initial_delay unchanged: with 100 ms, retries 1, 2 and 3 wait 100, 200 and 400
  // ms; the exponent stops growing at 16.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  // initial_delay * 2^16 stays far inside 64-bit nanoseconds for any delay
  // below ~39 hours; anything larger is capped anyway.
  if (initial_delay.count() < 0 || initial_delay > cap) return cap;
  const Delay delay = initial_delay * (std::int64_t{1} << exponent);
  return std::min(delay, cap);
}

std::optional<std::uint64_t> retry_hint(const error::Error& error) {
  switch (error.kind()) {
    case error::ErrorKind::Connection: return 3;
    case error::ErrorKind::Timeout: return 5;
    case error::ErrorKind::RateLimit: return error.retry_after_secs();
    case error::ErrorKind::ServiceUnavailable: return 10;
    default: return std::nullopt;
  }
}

}  // namespace marlune::retry
