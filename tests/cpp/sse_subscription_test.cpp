// The SSE subscription of the core client: its URL, and the reader end to end
// against the stand-in server's subscription route.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "client/client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"
#include "transport/sse.hpp"

namespace marlune::client {
namespace {

using testing::DevServerTest;

// Each case's expected text is either the href or the error's to_string(), so built and refused
// URLs go through one comparison. '/', '?', '#' and '%' in the name are all escaped, so it stays
// one segment, and in the value a space becomes '+' and '&' becomes %26.
TEST(SseSubscriptionUrl, KeepsTheBasePathAndEncodesTheNameAsOneSegment) {
  struct Case {
    std::string_view base, collection;
    std::optional<std::string> field, value;
    std::string_view url;  // or the error text
  } cases[] = {
      {"http://h:1", "people", {}, {}, "http://h:1/api/subscribe/people"},
      {"http://h:1/", "people", {}, {}, "http://h:1/api/subscribe/people"},
      {"http://h/prefix/", "c", {}, {}, "http://h/prefix/api/subscribe/c"},
      {"http://h/prefix?k=v", "c", "f", {}, "http://h/prefix/api/subscribe/c?k=v&filter_field=f"},
      {"http://h", "a/b?c#d%e", {}, {}, "http://h/api/subscribe/a%2Fb%3Fc%23d%25e"},
      {"http://h", "c", {}, "x y&z", "http://h/api/subscribe/c?filter_value=x+y%26z"},
      {"http://h", "c", "team", "red", "http://h/api/subscribe/c?filter_field=team&filter_value=red"},
      {"http://h", "", {}, {}, "API error (0): Invalid SSE URL: path segment \"\" refused: an empty segment can be "
                               "merged with its neighbour and change the route"},
      {"http://h", "..", {}, {}, "API error (0): Invalid SSE URL: path segment \"..\" refused: a dot segment would "
                                 "be folded into the path and change the route"},
  };
  for (const auto& c : cases) {
    auto url = sse_subscription_url(net::Url::parse(c.base).value(), c.collection, c.field, c.value);
    // The streamed base and collection name the failing case, since the loop gives no case number.
    EXPECT_EQ(url ? url->href() : url.error().to_string(), c.url) << c.base << " " << c.collection;
  }
}

// Runs one client operation to its end from the test thread.
template <class T>
Result<T> call(boost::asio::awaitable<Result<T>> operation) {
  // start() runs the operation on the client's run time, and get() blocks for up to 60 seconds
  // before aborting. An outcome without a value has its message wrapped as an HTTP error prefixed
  // "run time: ".
  auto outcome = net::testing::start(std::move(operation)).get();
  if (!outcome) return error::fail(Error::http("run time: " + outcome.error().message));
  return std::move(*outcome);
}

// Collects every log message while an instance lives. The storage is static because set_log_sink
// takes a plain function. The mutex is needed because messages can come from the run time's
// workers while the test reads them. The destructor clears the sink for every caller.
struct LogCapture {
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;
  static void sink(utils::LogLevel, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.emplace_back(message);
  }
  LogCapture() {
    // Cleared first so that a line logged by an earlier test cannot satisfy this test's search.
    lines.clear();
    utils::set_log_sink(&sink);
  }
  ~LogCapture() { utils::set_log_sink(nullptr); }
};

class SseSubscription : public DevServerTest {
 protected:
  // Schema caching is off unless asked for; only the schema test turns it on, so that it can read
  // the cache afterwards.
  Client client(bool schema_cache = false) {
    ClientBuilder builder;
    builder.base_url = server().base_url();
    builder.api_key = "key";
    builder.schema_cache = schema_cache;
    return std::move(builder).build().value();
  }

  NotificationChannel subscribe(const Client& c, std::string collection) {
    auto channel = call(c.subscribe_sse(std::move(collection), std::nullopt, std::nullopt));
    EXPECT_TRUE(channel) << channel.error().to_string();
    // Throwing stops the test body here, because the channel the caller needs does not exist; the
    // expectation above has already recorded why.
    if (!channel) throw std::runtime_error("no subscription");
    // The route joins the store's feed once its head is out: wait for it.
    while (server().control("GET", "/_control/sse").as_object().find("streams")->as_array().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *channel;
  }

  // Works like call(), for one receive on the channel. An outcome without a value, which the tests
  // expect once the stream has ended, comes back as a websocket error with the same message.
  static Result<notifications::MutationNotificationPayload> next(const NotificationChannel& channel) {
    auto r = net::testing::start(channel.receive()).get();
    if (!r) return error::fail(Error::websocket(r.error().message));
    return std::move(*r);
  }

  void publish(std::string_view collection, std::string_view record) const {
    // Both arguments are spliced into the JSON as they are: collection must hold no quote, and
    // record must already be a JSON object. Each note is an insert of one record with the id "r".
    server().control("POST", "/_control/notify",
                     R"({"kind":"mutation","payload":{"collection":")" + std::string(collection) +
                         R"(","event":"insert","record_ids":["r"],"records":[)" + std::string(record) +
                         R"(],"timestamp":"t"}})");
  }
};

TEST_F(SseSubscription, NotificationsArriveWhoeverWritesAndHoweverEventsAreCut) {
  auto c = client();
  auto channel = subscribe(c, "people");
  // A REST insert through the client reaches the subscription.
  Record ada;
  ada.insert_or_assign("name", types::FieldType::string("Ada"));
  ASSERT_TRUE(call(c.insert("people", ada, std::nullopt)));
  auto first = next(channel);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->event, "insert");
  ASSERT_EQ(first->record_ids.size(), 1u);

  // Events cut inside a character and between "\r" and "\n" arrive whole, once each.
  server().control("POST", "/_control/sse",
                   R"({"line_ending":"crlf","split_crlf":true,"split_utf8":true,"chunk_pause":0.01})");
  publish("people", R"({"name":"Zoë"})");
  // This note belongs to another collection; the two reads below get Zoë and then €, which shows
  // it never reaches this channel.
  publish("other", R"({"name":"x"})");
  publish("people", R"({"name":"€"})");
  auto zoe = next(channel);
  auto euro = next(channel);
  ASSERT_TRUE(zoe && euro);
  EXPECT_EQ(zoe->records->as_array()[0].as_object().find("name")->as_string(), "Zoë");
  EXPECT_EQ(euro->records->as_array()[0].as_object().find("name")->as_string(), "€");

  // The end of the stream closes the channel after what it queued.
  publish("people", R"({"name":"last"})");
  server().control("POST", "/_control/sse/end", "{}");
  // The queued "last" note still arrives; the read after it fails, and the channel reports itself
  // closed.
  EXPECT_TRUE(next(channel));
  EXPECT_FALSE(next(channel));
  EXPECT_TRUE(channel.closed());
}

TEST_F(SseSubscription, SchemaChangesReachTheCacheAndUnreadableEventsAreSkipped) {
  auto c = client(true);
  auto channel = subscribe(c, "orders");
  // Three raw chunks. The first is a mutation whose collection is a number. The other two hold a
  // schema_changed event that is cut in the middle of its JSON and has a space before the blank
  // line that ends it.
  server().control("POST", "/_control/sse/send",
                   R"({"chunks":[{"text":"event: mutation\ndata: {\"collection\":1}\n\n"},)"
                   R"({"text":"event: schema_changed\ndata: {\"collection\":\"orders\",\"version\":4,"},)"
                   R"({"text":"\"primary_key_alias\":\"order_id\"} \n\n"}]})");
  publish("orders", "{}");
  auto note = next(channel);  // the unreadable mutation was skipped
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(note->collection, "orders");
  // By the time the later "orders" note has been read, the schema event sent before it has reached
  // the cache.
  auto entry = c.schema_cache()->entry("orders");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, 4u);
  EXPECT_EQ(entry->primary_key_alias, "order_id");
}

TEST_F(SseSubscription, AnEventPastTheCapEndsTheStreamAfterWhatCameBefore) {
  LogCapture log;
  auto c = client();
  auto channel = subscribe(c, "big");
  publish("big", "{}");
  // One data line longer than the cap, in a few chunks.
  const std::string line = "data: " + std::string(sse::kMaxEventBytes, 'x');
  std::string chunks;
  // Pieces of 1 << 20 bytes, with a shorter last one. 'x' needs no JSON escaping, so each piece
  // goes into the control body unchanged.
  for (std::size_t at = 0; at < line.size(); at += 1 << 20) {
    std::string_view piece = std::string_view(line).substr(at, 1 << 20);
    chunks += std::string(chunks.empty() ? "" : ",") + R"({"text":")" + std::string(piece) + R"("})";
  }
  server().control("POST", "/_control/sse/send", R"({"chunks":[)" + chunks + "]}");
  EXPECT_TRUE(next(channel));
  EXPECT_FALSE(next(channel));
  // Held during the search, because the sink may still be called from a worker thread.
  std::lock_guard lock(LogCapture::mutex);
  EXPECT_NE(std::find(LogCapture::lines.begin(), LogCapture::lines.end(),
                      "SSE subscription ended: line longer than 4194304 bytes"),
            LogCapture::lines.end());
}

TEST_F(SseSubscription, RefusalsAndFailedAnswers) {
  auto c = client();
  auto dot = call(c.subscribe_sse(".", std::nullopt, std::nullopt));
  ASSERT_FALSE(dot);
  EXPECT_TRUE(server().log("/api/subscribe").empty());  // refused before anything was sent
  // The script makes the next GET of this path answer with status 404; the client turns that into
  // an API error carrying the code and reason.
  server().script(R"({"method":"GET","path":"/api/subscribe/gone","answer":{"status":404}})");
  auto gone = call(c.subscribe_sse("gone", std::nullopt, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "API error (404): SSE subscribe failed: 404 Not Found");
}

}  // namespace
}  // namespace marlune::client
