// The transport against the stand-in server: the token exchange, answers as
// they arrive over the wire, the retry loop and connection reuse.
#include <gtest/gtest.h>

#include <set>

#include "transport/auth_manager.hpp"
#include "transport/http_client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"
#include "model/field_type.hpp"

namespace marlune {
namespace {

using error::ErrorKind;
using http::HttpClient;
using testing::DevServerTest;
using testing::member;

using net::testing::run_ok;

// Each test here runs against its own dev server, so the request logs and scripted answers start
// empty.
class TokenExchange : public DevServerTest {
 protected:
  // A new manager is built on every call, so no cached token carries over between them. The path
  // is appended to the base URL exactly as given, which lets a test add a prefix, a query or a
  // fragment.
  auth::AuthManager manager(std::string key = "secret", std::string_view path = "") {
    return auth::AuthManager(std::move(key), net::Url::parse(server().base_url() + std::string(path)).value(),
                             std::chrono::seconds(5));
  }
  // Counts only the exchanges the server logged on the token route, so other traffic does not
  // affect the count.
  std::size_t token_requests() const { return server().log("/api/auth/token").size(); }
};

TEST_F(TokenExchange, FetchesOnceAndCachesWhileValid) {
  // The key contains a quote, and the base carries a path, a query and a fragment; the checks
  // below expect the request to reach /api/auth/token anyway, with the key JSON-escaped in the
  // body.
  auto auth = manager("k\"ey", "/prefix/?q=1#f");
  auto first = run_ok(auth.get_token());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = run_ok(auth.get_token());
  ASSERT_TRUE(second.has_value());
  // The second call is answered from the cache: the same token, and still only one logged request.
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(token_requests(), 1u);
  const auto entry = server().log("/api/auth/token").at(0);
  EXPECT_EQ(member(entry, "target").as_string(), "/api/auth/token");
  EXPECT_EQ(member(entry, "method").as_string(), "POST");
  EXPECT_EQ(member(entry, "body_text").as_string(), R"({"api_key":"k\"ey"})");
  // The exchange must declare a JSON body and must not send an Authorization header of its own.
  bool content_type = false, authorization = false;
  for (const auto& header : member(entry, "headers").as_array()) {
    const auto& name = header.as_array()[0].as_string();
    if (name == "Content-Type") content_type = header.as_array()[1].as_string() == "application/json";
    if (name == "Authorization") authorization = true;
  }
  EXPECT_TRUE(content_type);
  EXPECT_FALSE(authorization);
  // The cached expiry must equal the exp claim read back from the token the server returned.
  const auto expiry = auth::AuthManager::extract_jwt_expiry(*first);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(auth.cached()->expires_at, *expiry);
}

TEST_F(TokenExchange, ATokenNearItsExpiryIsFetchedAgain) {
  auto auth = manager();
  std::uint64_t now = auth::unix_now();
  // The lambda captures now by reference, so each later assignment moves the manager's clock
  // without any real waiting.
  auth.set_clock([&] { return now; });
  ASSERT_TRUE(run_ok(auth.get_token()).has_value());
  const std::uint64_t expires_at = auth.cached()->expires_at;
  // The refresh margin is 60 seconds, inclusive: with 61 seconds left the token is served from the
  // cache, and with exactly 60 left it is fetched again.
  now = expires_at - 61;  // still more than a minute left
  ASSERT_TRUE(run_ok(auth.get_token()).has_value());
  EXPECT_EQ(token_requests(), 1u);
  now = expires_at - 60;  // exactly a minute left is too little
  ASSERT_TRUE(run_ok(auth.get_token()).has_value());
  EXPECT_EQ(token_requests(), 2u);
  // clear_cache empties the cache, and refresh_token fetches without checking it, which makes the
  // third request.
  run_ok(auth.clear_cache());
  EXPECT_FALSE(auth.cached());
  ASSERT_TRUE(run_ok(auth.refresh_token()).has_value());
  EXPECT_EQ(token_requests(), 3u);
}

TEST_F(TokenExchange, FailuresNameTheirCause) {
  // The control call makes the server refuse the key "bad", so that exchange is answered with 401.
  server().control("POST", "/_control/auth", R"({"refused_keys":["bad"]})");
  auto refused = run_ok(manager("bad").get_token());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Authentication error: Failed to get token (401 Unauthorized): invalid API key");

  struct Case {
    std::string_view answer;
    ErrorKind kind;
    std::string_view display;
  } cases[] = {
      {R"({"json":{"token":42}})", ErrorKind::Auth, "Authentication error: No token in response"},
      {R"({"json":[1]})", ErrorKind::Auth, "Authentication error: No token in response"},
      {R"({"body":"not json"})", ErrorKind::Http, ""},
  };
  // Each case scripts the next answer of the token route for a fresh manager. A non-string token
  // or a non-object body is an auth error, a body that is not JSON is an HTTP error, and no
  // failure leaves a token in the cache.
  for (const auto& c : cases) {
    server().script(std::string(R"({"path":"/api/auth/token","answer":)") + std::string(c.answer) + "}");
    auto auth = manager();
    auto token = run_ok(auth.get_token());
    ASSERT_FALSE(token.has_value()) << c.answer;
    EXPECT_EQ(token.error().kind(), c.kind) << c.answer;
    if (!c.display.empty()) {
      EXPECT_EQ(token.error().to_string(), c.display);
    }
    EXPECT_FALSE(auth.cached());
  }
  // An opaque token is kept for an hour.
  server().script(R"({"path":"/api/auth/token","answer":{"json":{"token":"opaque"}}})");
  auto auth = manager();
  ASSERT_EQ(run_ok(auth.get_token()).value(), "opaque");
  // A token with no readable expiry is cached for 3600 seconds from now; the 5-second tolerance
  // absorbs clock movement during the call.
  EXPECT_NEAR(static_cast<double>(auth.cached()->expires_at), static_cast<double>(auth::unix_now() + 3600), 5);
}

class TransportOverTheWire : public DevServerTest {
 protected:
  std::shared_ptr<HttpClient> client(bool should_retry = true) {
    // Five-second time-out, three retries and JSON bodies; should_retry is passed through so the
    // mapping test can watch single attempts.
    return HttpClient::create(server().base_url(), std::chrono::seconds(5), 3, should_retry, false).value();
  }

  // Sends one GET to /api/health but labels it with the find route's key, so its answer is decoded
  // as a record under that route's rules.
  boost::asio::awaitable<error::Result<types::Record>> find_health(std::shared_ptr<HttpClient> http) {
    auto url = http->api_path_url({"health"});
    if (!url) co_return error::fail(url.error());
    http::RequestSpec spec;
    spec.url = &*url;
    spec.token = "t";
    spec.path_key = "/api/find/";
    auto response = co_await http->send(spec);
    if (!response) co_return error::fail(response.error());
    co_return http->handle_response<types::Record>(*response, "/api/find/");
  }
};

TEST_F(TransportOverTheWire, AnswersAreMappedAsTheyArrive) {
  struct Case {
    std::string_view answer;
    std::optional<ErrorKind> kind;  // none: success
    std::string_view display;       // checked when not empty
  } cases[] = {
      {R"({"json":{"status":"ok"},"gzip":true})", std::nullopt, ""},
      {R"({"status":503,"json":{"code":503,"message":"busy"}})", ErrorKind::ServiceUnavailable,
       "Service unavailable: busy"},
      {R"({"status":500,"json":{"code":42,"message":"boom"},"gzip":true})", ErrorKind::Api, "API error (42): boom"},
      {R"({"status":429,"headers":{"retry-after":"9"}})", ErrorKind::RateLimit,
       "Rate limit exceeded. Retry after 9 seconds"},
      {R"({"status":401})", ErrorKind::TokenExpired, ""},
      {R"({"body":"{\"a\":"})", ErrorKind::Validation, ""},
      {R"({"drop":"close","count":2})", ErrorKind::Http, ""},  // a reused connection is tried twice
  };
  // Retries are off, so each scripted answer is judged by a single call of the retry-free path.
  auto http = client(false);
  for (const auto& c : cases) {
    server().script(std::string(R"({"path":"/api/health","answer":)") + std::string(c.answer) + "}");
    auto result = run_ok(find_health(http));
    if (!c.kind) {
      ASSERT_TRUE(result.has_value()) << c.answer << ": " << result.error().to_string();
      EXPECT_EQ(*result->find("status"), types::FieldType::string("ok"));
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.answer;
    EXPECT_EQ(result.error().kind(), *c.kind) << c.answer;
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().to_string(), c.display);
    }
  }
  // The first logged health request shows the headers send() attaches: the bearer token from the
  // spec and JSON for both the body and the accepted answer.
  const auto entry = server().log("/api/health").at(0);
  std::set<std::string> headers;
  for (const auto& h : member(entry, "headers").as_array())
    headers.insert(h.as_array()[0].as_string() + ": " + h.as_array()[1].as_string());
  EXPECT_TRUE(headers.contains("Authorization: Bearer t"));
  EXPECT_TRUE(headers.contains("Content-Type: application/json"));
  EXPECT_TRUE(headers.contains("Accept: application/json"));
}

TEST_F(TransportOverTheWire, RetriesThroughTheLoopWithoutRealWaits) {
  // Scripted sequence: a 429 with retry-after 0, then a single 503, then the server's normal
  // answer.
  server().script(
      R"({"path":"/api/health","answers":[{"status":429,"headers":{"retry-after":"0"}},{"status":503,"count":1}]})");
  auto http = client();
  std::vector<retry::Delay> waits;
  http->set_sleeper([&](retry::Delay d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    co_return true;
  });
  auto result = run_ok(http->execute_with_retry<types::Record>([&] { return find_health(http); }));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The sleeper records the waits without sleeping: 0 s taken from the retry-after header, then 10
  // s for the 503. Three requests reach the server, the third one succeeding.
  EXPECT_EQ(waits, (std::vector<retry::Delay>{std::chrono::seconds(0), std::chrono::seconds(10)}));
  EXPECT_EQ(server().log("/api/health").size(), 3u);
}

TEST_F(TransportOverTheWire, SequentialRequestsReuseOneConnection) {
  auto http = client();
  auto body = [&]() -> boost::asio::awaitable<int> {
    int ok = 0;
    // All 1000 calls must succeed one after another, and the server must log a single connection
    // id for all of them.
    for (int i = 0; i < 1000; ++i) ok += (co_await find_health(http)).has_value();
    co_return ok;
  };
  EXPECT_EQ(run_ok(body()), 1000);
  std::set<std::uint64_t> connections;
  for (const auto& entry : server().log("/api/health")) connections.insert(member(entry, "connection").as_u64());
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace marlune
