// The one routine every REST operation of the client runs: the token frame
// around an attempt that forms the URL, sends through the retry loop and
// decodes the answer. An operation only describes its endpoint.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"

namespace marlune::client {

// How an answer becomes a value.
enum class Decode : std::uint8_t {
  ByPathKey,   // 200/201 only, JSON or MessagePack by the path key
  Json,        // any 2xx, JSON
  StatusOnly,  // any 2xx is success and the body is not read; every failure is an HTTP error
               // (the decoding of every operation whose result is Unit)
};

struct Endpoint {
  http::Method method = http::Method::Get;
  // The path under the base URL: "/api" and these segments (each one
  // percent-encoded segment), or, when `absolute` is set, that absolute path
  // resolved against the base URL.
  std::vector<std::string> segments;
  std::string_view absolute;
  std::vector<std::pair<std::string_view, std::string>> query;  // appended in order
  std::string_view path_key;
  http::HeaderMode headers = http::HeaderMode::Format;
  Decode decode = Decode::ByPathKey;
  bool retry = true;  // false: one request per attempt
  // The encoded body, or its encoding error (reported by the attempt, so a
  // failed encoding still costs nothing on the wire).
  std::optional<Result<std::string>> body;
};

inline std::string_view flag_text(bool value) { return value ? "true" : "false"; }

// "true"/"false" pair appended only when the flag is given.
inline void add_flag(Endpoint& e, std::string_view name, std::optional<bool> value) {
  if (value) e.query.emplace_back(name, std::string(flag_text(*value)));
}
inline void add_text(Endpoint& e, std::string_view name, const std::optional<std::string>& value) {
  if (value) e.query.emplace_back(name, *value);
}

// Forms the URL of an endpoint.
Result<net::Url> endpoint_url(const http::HttpClient& http, const Endpoint& e);

// The "HTTP status client/server error" of a command answered outside 2xx.
Error status_error(unsigned status, const net::Url& url);

// One attempt: URL, then the request through the retry loop, then the answer.
template <class T>
boost::asio::awaitable<Result<T>> attempt(std::shared_ptr<http::HttpClient> http, const Endpoint& e,
                                          std::string token) {
  if (e.body && !*e.body) co_return error::fail(e.body->error());
  auto url = endpoint_url(*http, e);
  if (!url) co_return error::fail(std::move(url.error()));
  http::RequestSpec spec;
  spec.method = e.method;
  spec.url = &*url;
  spec.token = token;
  spec.path_key = e.path_key;
  spec.headers = e.headers;
  if (e.body) spec.body = std::string_view(**e.body);

  auto once = [&]() -> boost::asio::awaitable<Result<T>> {
    auto response = co_await http->send(spec);
    if (!response) co_return error::fail(std::move(response.error()));
    if constexpr (std::is_same_v<T, RawJson>) {
      auto text = http->raw_body(std::move(*response));
      if (!text) co_return error::fail(std::move(text.error()));
      co_return RawJson{std::move(*text)};
    } else if constexpr (std::is_same_v<T, Unit>) {
      // Only commands answer nothing; their status is all that counts.
      if (response->status >= 200 && response->status <= 299) co_return Unit{};
      co_return error::fail(status_error(response->status, *url));
    } else if (e.decode == Decode::ByPathKey) {
      co_return http->template handle_response<T>(*response, e.path_key);
    } else {
      co_return http::HttpClient::json_body<T>(*response);
    }
  };
  if (!e.retry) co_return co_await once();
  co_return co_await http->template execute_with_retry<T>(once);
}

template <class T>
boost::asio::awaitable<Result<T>> Client::perform(Endpoint e) const {
  co_return co_await execute_with_token_refresh<T>(
      [this, &e](const std::string& token) { return attempt<T>(http_, e, token); });
}

}  // namespace marlune::client
