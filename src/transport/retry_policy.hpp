// The retry rule: which errors are worth another attempt, and how long to
// wait before it. Both follow from the error's kind alone: every kind that is
// retried carries its wait (a fixed one per kind, the server's retry-after for
// a rate limit), and each retry waits that long, capped at 60 s, without
// growing from one attempt to the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "transport/error.hpp"

namespace marlune::retry {

using Delay = std::chrono::nanoseconds;

// Waits for a delay; the transport's default sleeps on the run time, tests
// pass one that records the delays instead.
using Sleeper = std::function<boost::asio::awaitable<bool>(Delay)>;  // false: cancelled

// The run time's timer.
boost::asio::awaitable<bool> sleep_on_runtime(Delay delay);

struct RetryPolicy {
  Delay initial_delay = std::chrono::milliseconds(100);
  std::uint32_t max_retries = 3;

  // The wait before retry number `attempt`: the hint (capped at 60 s) when
  // given, else initial_delay doubled per attempt, capped at 30 s. execute
  // always has a hint, so initial_delay only matters to a direct caller.
  Delay backoff_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after_secs) const;

  // Runs `attempt` (a callable returning awaitable<Result<T>>) until it
  // succeeds, fails with an error that is not retried, or max_retries retries
  // have been spent; the caller sees the last attempt's error.
  template <class T, class Attempt>
  boost::asio::awaitable<error::Result<T>> execute(Attempt& attempt, const Sleeper& sleep) const;
};

// The wait in seconds that a retryable error asks for; nothing for the kinds
// that are final.
std::optional<std::uint64_t> retry_hint(const error::Error& error);

template <class T, class Attempt>
boost::asio::awaitable<error::Result<T>> RetryPolicy::execute(Attempt& attempt, const Sleeper& sleep) const {
  std::uint32_t retries = 0;
  for (;;) {
    error::Result<T> result = co_await attempt();
    if (result) co_return result;
    const auto hint = retry_hint(result.error());
    if (!hint || retries >= max_retries) co_return result;
    ++retries;
    if (!co_await sleep(backoff_delay(retries, hint))) co_return result;
  }
}

}  // namespace marlune::retry
