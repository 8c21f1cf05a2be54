// The SSE subscription of one collection: the request, and the detached
// reader that turns the event stream into notifications and schema changes.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "client/operation.hpp"
#include "codec/io.hpp"
#include "net/http_pool.hpp"
#include "net/runtime.hpp"
#include "transport/sse.hpp"

namespace marlune::client {

namespace {

using notifications::MutationNotificationPayload;
using notifications::SchemaChangedPayload;

Error invalid_sse_url(std::string reason) { return Error::api(0, "Invalid SSE URL: " + std::move(reason)); }

// The base URL text up to the end of its path, without a final "/": what the
// API path is appended to, so that a base URL below a path prefix keeps it.
std::string base_up_to_path(const net::Url& base) {
  std::string text = base.href();
  if (base.fragment()) text.resize(text.size() - base.fragment()->size() - 1);
  if (base.query()) text.resize(text.size() - base.query()->size() - 1);
  if (!base.path().empty() && text.ends_with('/')) text.pop_back();
  return text;
}

// Hands one event to its consumer. False when the receiver is gone.
boost::asio::awaitable<bool> deliver(sse::SubscriptionEvent& event, const NotificationChannel& channel,
                                     schema_cache::SchemaCache* cache) {
  if (event.type == "mutation") {
    auto payload = codec::from_json<MutationNotificationPayload>(event.data);
    if (!payload) co_return true;  // unreadable: skipped
    co_return (co_await channel.send(std::move(*payload))).has_value();
  }
  if (event.type == "schema_changed") {
    auto payload = codec::from_json<SchemaChangedPayload>(event.data);
    if (payload && cache != nullptr)
      cache->handle_schema_changed(payload->collection, payload->version, payload->primary_key_alias);
  }
  co_return true;
}

// Reads the stream until it ends, fails, outgrows the event cap or finds the
// receiver gone; then closes the channel, so the receiver sees the end after
// the notifications already queued. The pool handle keeps the connection's
// pool alive as long as the stream.
boost::asio::awaitable<void> read_subscription(net::ResponseStream stream, net::HttpPool pool,
                                               NotificationChannel channel,
                                               std::shared_ptr<schema_cache::SchemaCache> cache) {
  sse::SubscriptionEventParser parser;
  std::vector<sse::SubscriptionEvent> events;
  for (bool ended = false; !ended;) {
    events.clear();
    sse::StreamResult<void> parsed;
    auto piece = co_await stream.next();
    if (!piece) {
      ended = true;  // a read error ends the stream like its end
    } else if (piece->empty()) {
      parsed = parser.finish(events);
      ended = true;
    } else {
      parsed = parser.feed(*piece, events);
    }
    // Events completed before a failure are whole: they go first.
    for (auto& event : events) {
      if (!co_await deliver(event, channel, cache.get())) {
        channel.close();
        co_return;
      }
    }
    if (!parsed) {
      utils::log(utils::LogLevel::Debug, utils::kLogClient, "SSE subscription ended: " + parsed.error().reason);
      ended = true;
    }
  }
  channel.close();
  (void)pool;
}

}  // namespace

Result<net::Url> sse_subscription_url(const net::Url& base, std::string_view collection,
                                      const std::optional<std::string>& filter_field,
                                      const std::optional<std::string>& filter_value) {
  // The API path alone checks and encodes the segment; the base's own path
  // then goes in front of it.
  auto api = base.with_api_path({"subscribe", collection});
  if (!api) return error::fail(invalid_sse_url(std::move(api.error().message)));
  std::string text = base_up_to_path(base);
  text += api->path();
  if (base.query()) text.append("?").append(*base.query());
  auto url = net::Url::parse(text);
  if (!url) return error::fail(invalid_sse_url(std::move(url.error().message)));
  if (filter_field) url->append_query_pair("filter_field", *filter_field);
  if (filter_value) url->append_query_pair("filter_value", *filter_value);
  return std::move(*url);
}

Task<NotificationChannel> Client::subscribe_sse(std::string collection, std::optional<std::string> filter_field,
                                                std::optional<std::string> filter_value) const {
  auto token = co_await auth_->get_token();
  if (!token) co_return error::fail(std::move(token.error()));
  auto url = sse_subscription_url(http_->base_url(), collection, filter_field, filter_value);
  if (!url) co_return error::fail(std::move(url.error()));

  net::Request request;
  if (url->scheme() == "http") request.scheme = net::Scheme::Http;
  else if (url->scheme() == "https") request.scheme = net::Scheme::Https;
  else co_return error::fail(Error::api(0, "SSE connection failed: unsupported URL scheme `" +
                                               std::string(url->scheme()) + "`"));
  const std::string target = url->request_target();
  const std::string authorization = "Bearer " + *token;
  const std::array<net::Header, 2> headers{{{"Authorization", authorization}, {"Accept", "text/event-stream"}}};
  request.method = "GET";
  request.host = url->hostname();
  request.port = url->port().value_or(0);
  request.target = target;
  request.headers = headers;

  // A pool of its own with no time-out: the stream lives as long as the
  // server keeps it open, and never holds a connection of the client's pool.
  net::HttpPool pool{net::PoolOptions{}};
  auto stream = co_await pool.open(request);
  if (!stream) co_return error::fail(Error::api(0, "SSE connection failed: " + stream.error().message));
  if (stream->status() < 200 || stream->status() > 299) {
    co_return error::fail(Error::api(static_cast<std::uint16_t>(stream->status()),
                                     "SSE subscribe failed: " + http::status_text(stream->status())));
  }
  NotificationChannel channel(kSubscriptionCapacity);
  net::spawn(read_subscription(std::move(*stream), std::move(pool), channel, schema_cache_), [](auto&&) {});
  co_return channel;
}

}  // namespace marlune::client
