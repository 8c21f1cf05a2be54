// A test client whose retry waits are recorded, in whole seconds, instead of
// slept: operation tests check the waits a retry would take without taking them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "client/client.hpp"

namespace marlune::client {

// `guard`, when given, is held while a wait is recorded (for tests that read
// the waits while calls run on the run time's workers).
inline Client client_recording_waits(ClientBuilder builder, std::vector<std::int64_t>& waits,
                                     std::mutex* guard = nullptr) {
  auto c = std::move(builder).build().value();
  c.http()->set_sleeper([&waits, guard](retry::Delay d) -> boost::asio::awaitable<bool> {
    std::unique_lock<std::mutex> lock;
    if (guard != nullptr) lock = std::unique_lock(*guard);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    co_return true;
  });
  return c;
}

}  // namespace marlune::client
