/*
 * Forms endpoint URLs, names the HTTP status error of commands answered outside 2xx, and reads the
 * DeleteOnce and ChatReply answers that read_answer dispatches to. endpoint_url builds either an
 * "/api" segment route or an absolute path joined onto the base URL, then adds the query marker
 * and the pairs in order.
 */
#include "client/operation.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace marlune::client {

Result<net::Url> endpoint_url(const http::HttpClient& http, const Endpoint& e) {
  Result<net::Url> url = [&]() -> Result<net::Url> {
    if (e.absolute.empty()) {
      // Routes have a handful of segments: their views fit on the stack.
      constexpr std::size_t kInline = 8;
      // Up to eight segments pass views from a stack array, longer routes a heap vector;
      // api_path_url sees the same span of views either way.
      if (e.segments.size() <= kInline) {
        std::array<std::string_view, kInline> views;
        std::copy(e.segments.begin(), e.segments.end(), views.begin());
        return http.api_path_url(std::span<const std::string_view>(views.data(), e.segments.size()));
      }
      std::vector<std::string_view> segments(e.segments.begin(), e.segments.end());
      return http.api_path_url(segments);
    }
    auto joined = http.base_url().join(e.absolute);
    if (!joined) return error::fail(Error::invalid_url(std::move(joined.error().message)));
    return std::move(*joined);
  }();
  if (!url) return url;
  // With no pairs and always_query set, ".../api/x" becomes ".../api/x?"; pairs added below extend
  // that query.
  if (e.always_query && !url->query()) {
    // "?" resolved against the URL keeps its path and sets an empty query.
    auto with_query = url->join("?");
    if (!with_query) return error::fail(Error::invalid_url(std::move(with_query.error().message)));
    url = std::move(*with_query);
  }
  for (const auto& [name, value] : e.query) url->append_query_pair(name, value);
  return url;
}

Error status_error(unsigned status, const net::Url& url) {
  // Example: 404 gives "HTTP status client error (404 Not Found) for url (...)"; statuses outside
  // 400 to 599 get "not successful".
  const char* family = status >= 500 && status <= 599   ? "HTTP status server error"
                       : status >= 400 && status <= 499 ? "HTTP status client error"
                                                        : "HTTP status not successful";
  return Error::http(std::string(family) + " (" + http::status_text(status) + ") for url (" + url.href() + ")");
}

}  // namespace marlune::client

namespace marlune::client {

Result<Unit> read_deletion(const http::HttpClient& http, const net::Response& response) {
  const unsigned status = response.status;
  // 204 succeeds whatever it carries; 200, 201 or 202 only when empty; any other reply goes
  // through handle_response as JSON, and a decoded value is dropped.
  const bool done_without_body =
      status == 204 || ((status == 200 || status == 201 || status == 202) && response.body.empty());
  if (done_without_body) return Unit{};
  auto value = http.handle_response<json::Value>(response, std::string_view{});
  if (!value) return error::fail(std::move(value.error()));
  return Unit{};
}

Error mismatched_answer() { return Error::validation("the operation's result cannot hold its answer"); }

Error chat_reply_failure(const net::Response& response) {
  const auto status = static_cast<std::uint16_t>(response.status);
  auto body = json::parse(response.body);
  if (!body) return Error::api(status, "chat message failed (" + http::status_text(response.status) + ")");
  // A non-object body, or one without a string "error", yields "unknown error".
  const json::Value* text = body->is_object() ? body->as_object().find("error") : nullptr;
  return Error::api(status, text != nullptr && text->is_string() ? text->as_string() : std::string("unknown error"));
}

}  // namespace marlune::client
