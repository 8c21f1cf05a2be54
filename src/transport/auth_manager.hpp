// Turns the API key into the bearer token that authenticated requests carry.
// The token is cached with its expiry and handed out while it stays valid for
// more than another minute; a stale or missing token is fetched anew. Shared by
// every clone of a client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transport/error.hpp"
#include "net/fork.hpp"
#include "net/http_pool.hpp"
#include "net/sync.hpp"
#include "net/url.hpp"

namespace marlune::auth {

using error::Error;
using error::Result;

struct CachedToken {
  std::string token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

class AuthManager {
 public:
  // Unix time in whole seconds (0 before 1970); replaceable for tests.
  using Clock = std::function<std::uint64_t()>;

  // The token client has its own pool, with `timeout` over each whole exchange.
  AuthManager(std::string api_key, net::Url base_url, std::chrono::milliseconds timeout);
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  boost::asio::awaitable<Result<std::string>> get_token();
  boost::asio::awaitable<Result<std::string>> fetch_new_token();
  boost::asio::awaitable<Result<std::string>> refresh_token();
  boost::asio::awaitable<void> clear_cache();

  // The "exp" claim of a JWT-shaped token (signature not checked).
  static std::optional<std::uint64_t> extract_jwt_expiry(std::string_view token);

  void set_clock(Clock clock) { clock_ = std::move(clock); }
  std::optional<CachedToken> cached() const;  // for tests and diagnostics

 private:
  std::string api_key_;
  net::Url base_url_;
  net::HttpPool pool_;
  // The cache and its lock belong to one process: a forked child starts from
  // an empty cache behind a lock of its own (see net::PerProcess), since the
  // parent's lock may have been held, or its token half-written, at the fork.
  struct TokenState {
    net::AsyncRwLock lock;
    std::optional<CachedToken> cache;
  };
  TokenState& state() const;

  Clock clock_;
  net::PerProcess<TokenState> state_;
};

std::uint64_t unix_now();

}  // namespace marlune::auth
