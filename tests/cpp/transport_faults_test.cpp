// The transport against servers that misbehave: stalls of every shape end at
// the client's total time-out, and a write whose connection failed is never
// sent twice; and the token cache of a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "client/client.hpp"
#include "transport/auth_manager.hpp"
#include "transport/http_client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using error::ErrorKind;
using http::HttpClient;
using net::testing::Reply;
using net::testing::SeenRequest;
using net::testing::TestServer;

constexpr auto kTimeout = 300ms;

std::shared_ptr<HttpClient> client_for(std::uint16_t port) {
  return HttpClient::create("http://127.0.0.1:" + std::to_string(port), kTimeout, 3, true, false).value();
}

// The outcome of a body that must end by itself; none if it had to be stopped.
template <class T>
std::optional<T> ends_on_its_own(boost::asio::awaitable<T> body) {
  auto outcome = net::testing::run_bounded(std::move(body));
  if (!outcome) return std::nullopt;
  EXPECT_TRUE(outcome->has_value()) << outcome->error().message;
  if (!outcome->has_value()) return std::nullopt;
  return std::move(**outcome);
}

// One GET through the retry loop, as a read operation sends it; the status of its answer.
boost::asio::awaitable<error::Result<unsigned>> get_through_retry(std::shared_ptr<HttpClient> http) {
  auto url = http->api_path_url({"find", "c", "1"});
  if (!url) co_return error::fail(url.error());
  http::RequestSpec spec;
  spec.url = &*url;
  spec.token = "t";
  spec.path_key = "/api/find/";
  auto answer = co_await http->execute_with_retry<net::Response>([&]() { return http->send(spec); });
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return answer->status;
}

// The shapes of a server that stops part-way. Each would hold a call without a
// total time-out: the first three for ever, the last for four seconds.
struct Stall {
  const char* name;
  Reply reply;
};

std::vector<Stall> stalls() {
  using net::testing::reply;
  return {
      {"never answers", reply("", Reply::After::Hang)},
      {"stalls after the head", reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Reply::After::Hang)},
      {"body shorter than its length",
       reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1}", Reply::After::Hang)},
      {"head trickled a byte at a time", net::testing::trickle(net::testing::response(200, "{}"), 1, 100ms)},
  };
}

TEST(TransportTimeOut, EveryStallEndsAtTheTotalTimeOutAsAnHttpErrorThatIsNotRetried) {
  for (const Stall& stall : stalls()) {
    SCOPED_TRACE(stall.name);
    TestServer server([&](const SeenRequest&) { return stall.reply; });
    auto http = client_for(server.port());
    std::vector<retry::Delay> waits;
    http->set_sleeper([&](retry::Delay d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      co_return true;
    });
    auto result = ends_on_its_own(get_through_retry(http));
    ASSERT_TRUE(result.has_value()) << "the call did not end on its own";
    ASSERT_FALSE(result->has_value()) << "status " << **result;
    EXPECT_EQ(result->error().kind(), ErrorKind::Http);
    EXPECT_EQ(result->error().to_string(), "HTTP request failed: request to 127.0.0.1:" +
                                               std::to_string(server.port()) + " timed out after 300 ms");
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    server.drain();
  }
}

TEST(TransportTimeOut, AStreamedAnswerIsCutOffByTheSameTimeOut) {
  TestServer server([](const SeenRequest&) {
    return net::testing::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + net::testing::chunk("data: 1\n\n"),
                               Reply::After::Hang);
  });
  auto http = client_for(server.port());
  const net::Request request{.host = "127.0.0.1", .port = server.port(), .target = "/stream"};
  auto body = [&]() -> boost::asio::awaitable<net::Result<std::string>> {
    auto stream = co_await http->pool().open(request);
    if (!stream) co_return std::unexpected(stream.error());
    std::string seen;
    for (;;) {
      auto part = co_await stream->next();
      if (!part) co_return std::unexpected(net::Error{part.error().kind, seen + " | " + part.error().message});
      if (part->empty()) co_return seen;
      seen += *part;
    }
  };
  auto result = net::testing::run_bounded(body());
  ASSERT_TRUE(result.has_value()) << "the stream did not end on its own";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, net::ErrorKind::Timeout);
  EXPECT_TRUE(result->error().message.starts_with("data: 1\n\n | ")) << result->error().message;
  server.drain();
}

TEST(TransportTimeOut, DataCallsAndHealthOfTheClientEndAtItsTimeOut) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/api/auth/token") return net::testing::reply(net::testing::response(200, R"({"token":"t"})"));
    return net::testing::reply("", Reply::After::Hang);
  });
  client::ClientBuilder builder;
  builder.base_url = "http://127.0.0.1:" + std::to_string(server.port());
  builder.api_key = "key";
  builder.timeout = kTimeout;
  auto c = std::move(builder).build().value();

  auto found = ends_on_its_own(c.find_by_id("c", "1", std::nullopt));
  ASSERT_TRUE(found.has_value()) << "find_by_id did not end on its own";
  ASSERT_FALSE(found->has_value());
  EXPECT_TRUE(found->error().to_string().starts_with("HTTP request failed: request to 127.0.0.1:"))
      << found->error().to_string();

  auto health = ends_on_its_own(c.health());
  ASSERT_TRUE(health.has_value()) << "health did not end on its own";
  ASSERT_FALSE(health->has_value());
  EXPECT_EQ(health->error().to_string(), "Connection error: health check failed");
  server.drain();
}

// ---- writes are sent once ----

class TransportWrites : public testing::DevServerTest {};

TEST_F(TransportWrites, AWriteWhoseReusedConnectionDropsFailsWithoutBeingSentAgain) {
  client::ClientBuilder builder;
  builder.base_url = server().base_url();
  builder.api_key = "key";
  builder.format = client::BodyFormat::Json;
  auto c = std::move(builder).build().value();
  types::Record first;
  first.insert_or_assign("id", types::FieldType::string("a"));
  ASSERT_TRUE(net::testing::run_ok(c.insert("people", first, std::nullopt)).has_value());

  // The server reads the next insert on the kept-alive connection, then drops
  // it without a byte of answer: the client cannot know whether it was applied.
  server().script(R"({"method":"POST","path":"/api/insert/","prefix":true,"answer":{"drop":"close"}})");
  types::Record second;
  second.insert_or_assign("id", types::FieldType::string("b"));
  auto result = net::testing::run_ok(c.insert("people", second, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  EXPECT_TRUE(result.error().to_string().starts_with("HTTP request failed: connection to 127.0.0.1:"))
      << result.error().to_string();
  const auto inserts = server().log("/api/insert/");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(testing::member(inserts[0], "connection").as_u64(), testing::member(inserts[1], "connection").as_u64());
}

// ---- fork() ----

// A parent's call holds the token cache's read lock at the fork (its clock is
// read under it): in the child that reader never leaves, and a token fetched
// there must still be stored and handed out instead of waiting on it.
TEST(TransportFork, AForkedChildFetchesAndKeepsTokensWhileTheParentHeldTheTokenLock) {
  TestServer server(
      [](const SeenRequest&) { return net::testing::reply(net::testing::response(200, R"({"token":"opaque"})")); });
  auth::AuthManager manager("key", net::Url::parse("http://127.0.0.1:" + std::to_string(server.port())).value(), 5s);
  std::atomic<bool> hold{false}, held{false}, release{false};
  std::atomic<std::uint64_t> now{1'000'000};
  manager.set_clock([&] {
    if (hold.exchange(false)) {
      held = true;
      held.notify_all();
      release.wait(false);
    }
    return now.load();
  });
  ASSERT_TRUE(net::testing::run_ok(manager.get_token()));

  hold = true;
  auto stuck = net::testing::start(manager.get_token());
  held.wait(false);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    now = 2'000'000;  // the parent's token has expired: the child fetches its own
    auto fetched = net::testing::run_bounded(manager.get_token(), 5s);
    const bool kept = fetched && *fetched && **fetched && manager.cached() && manager.cached()->expires_at == 2'003'600;
    ::_exit(!fetched ? 2 : kept ? 0 : 1);
  }
  release = true;
  release.notify_all();
  const auto parents = stuck.get();
  ASSERT_TRUE(parents) << parents.error().message;
  EXPECT_TRUE(*parents) << parents->error().to_string();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child's token never came";
}

}  // namespace
}  // namespace marlune
