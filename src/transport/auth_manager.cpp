/*
 * Supplies the bearer token for the API key and caches it with its expiry. get_token checks the
 * cache under the read lock. On a miss, or when the token is near expiry, it calls fetch_new_token
 * with no lock held. That call posts the key to /api/auth/token on this object's own pool, reads
 * the "token" field, works out its expiry and stores the token under the write lock. Callers that
 * miss at the same time may each fetch a token, and the last one to take the write lock leaves its
 * token cached.
 */
#include "transport/auth_manager.hpp"

#include <array>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "transport/http_client.hpp"
#include "codec/base64.hpp"
#include "transport/log.hpp"
#include "net/fork.hpp"

namespace marlune::auth {
namespace {

// A token is handed out only while it stays valid for more than this.
constexpr std::uint64_t kExpiryMargin = 60;
// The lifetime assumed for a token whose expiry cannot be read.
constexpr std::uint64_t kDefaultLifetime = 3600;

// One timeout value bounds both the connection attempt and the whole exchange of each token
// request.
net::PoolOptions token_pool_options(std::chrono::milliseconds timeout) {
  net::PoolOptions options;
  options.connect_timeout = timeout;
  options.exchange_timeout = timeout;
  return options;
}

}  // namespace

// A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping to a
// huge unsigned value.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

AuthManager::AuthManager(std::string api_key, net::Url base_url, std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      pool_(token_pool_options(timeout)),
      clock_(unix_now),
      state_([] { return TokenState{}; }) {}

AuthManager::~AuthManager() = default;

AuthManager::TokenState& AuthManager::state() const {
  return state_.get([] { return TokenState{}; });
}

boost::asio::awaitable<Result<std::string>> AuthManager::get_token() {
  {
    TokenState& held = state();
    auto guard = co_await held.lock.read();
    // If the read guard is not obtained, the cache is skipped and a new token is fetched.
    if (guard && held.cache) {
      const CachedToken& cache = *held.cache;
      const std::uint64_t now = clock_();
      // Worked example: at now 1000, a token expiring at 1061 is returned (1060 < 1061), while one
      // expiring at 1060 is fetched anew.
      if (now + kExpiryMargin < cache.expires_at) co_return cache.token;
      if (utils::log_enabled(utils::LogLevel::Debug)) {
        // Clamped at 0 so that an already expired token doesn't wrap to a huge unsigned count in
        // the log line.
        const std::uint64_t left = cache.expires_at > now ? cache.expires_at - now : 0;
        utils::log(utils::LogLevel::Debug, utils::kLogAuth,
                   "Token expiring soon (" + std::to_string(left) + "s left), refreshing");
      }
    }
  }
  // No lock is held while the token request runs.
  co_return co_await fetch_new_token();
}

boost::asio::awaitable<Result<std::string>> AuthManager::fetch_new_token() {
  auto url = base_url_.join("/api/auth/token");
  if (!url) co_return error::fail(Error::invalid_url(std::move(url.error().message)));

  std::string body = "{\"api_key\":";
  codec::write_json_string(body, api_key_);
  body.push_back('}');

  const std::string target = url->request_target();
  const std::array<net::Header, 1> headers = {net::Header{"Content-Type", "application/json"}};
  net::Request request;
  request.method = "POST";
  // Only http and https are accepted; any other scheme fails before a request is sent.
  if (url->scheme() == "https") request.scheme = net::Scheme::Https;
  else if (url->scheme() != "http")
    co_return error::fail(Error::http("unsupported URL scheme `" + std::string(url->scheme()) + "`"));
  request.host = url->hostname();
  request.port = url->port().value_or(0);
  request.target = target;
  request.headers = headers;
  request.body = body;

  auto response = co_await pool_.send(request);
  if (!response) co_return error::fail(http::from_net(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return error::fail(Error::auth("Failed to get token (" + http::status_text(response->status) +
                                      "): " + http::body_text(response->headers, response->body)));
  }
  auto parsed = json::parse(response->body);
  if (!parsed) co_return error::fail(Error::http("error decoding response body: " + parsed.error().to_string()));
  const json::Value* token = parsed->is_object() ? parsed->as_object().find("token") : nullptr;
  if (!token || !token->is_string()) co_return error::fail(Error::auth("No token in response"));

  CachedToken fresh{token->as_string(), 0};
  // Without a readable exp claim, the token counts as valid for an hour from now. At now 1000 it
  // expires at 4600, so get_token reuses it until now passes 4539.
  fresh.expires_at = extract_jwt_expiry(fresh.token).value_or(clock_() + kDefaultLifetime);
  {
    TokenState& held = state();
    auto guard = co_await held.lock.write();
    // If the write guard is not obtained, the token is still returned but is not cached.
    if (guard) held.cache = fresh;
  }
  co_return std::move(fresh.token);
}

boost::asio::awaitable<Result<std::string>> AuthManager::refresh_token() {
  // Clearing first means that get_token calls made during the fetch find no cache, rather than the
  // old token.
  co_await clear_cache();
  co_return co_await fetch_new_token();
}

boost::asio::awaitable<void> AuthManager::clear_cache() {
  TokenState& held = state();
  auto guard = co_await held.lock.write();
  if (guard) held.cache.reset();
}

std::optional<CachedToken> AuthManager::cached() const {
  TokenState& held = state();
  // try_read doesn't wait, so a busy lock yields nullopt just as an empty cache does.
  auto guard = held.lock.try_read();
  if (!guard) return std::nullopt;
  return held.cache;
}

std::optional<std::uint64_t> AuthManager::extract_jwt_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required, giving three parts: "a.b" and "a.b.c.d" both give nullopt. The
  // middle part must decode as base64url to a JSON object whose exp passes is_u64; anything else
  // gives nullopt.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = utils::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = json::parse(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  const json::Value* exp = claims->as_object().find("exp");
  if (!exp || !exp->is_u64()) return std::nullopt;
  return exp->as_u64();
}

}  // namespace marlune::auth
