// The pool against the project's stand-in server, whose request log numbers
// each connection as the server saw it.
#include <gtest/gtest.h>

#include "net/http_pool.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using namespace marlune::net;

namespace {

// Gives each test server(), the fixture's running server, whose log(path) returns one object per
// request carrying a connection number and the headers as [name, value] pairs.
class NetDevServer : public marlune::testing::DevServerTest {};

// Awaits each health request before sending the next, so the pool can hand the same idle
// connection back every time; the first error or non-200 status ends the run.
asio::awaitable<Result<int>> health_many(HttpPool pool, std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await pool.send(Request{.host = "127.0.0.1", .port = port, .target = "/api/health"});
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200) co_return fail(ErrorKind::Internal, "health answered " + std::to_string(r->status));
  }
  co_return count;
}

TEST_F(NetDevServer, AThousandSequentialRequestsTravelOverOneConnection) {
  HttpPool pool;
  auto sent = marlune::net::testing::run(health_many(pool, server().port(), 1000));
  ASSERT_TRUE(sent) << sent.error().message;
  const auto log = server().log("/api/health");
  ASSERT_EQ(log.size(), 1000u);
  const auto& first = log.front().as_object();
  const auto connection = first.find("connection")->as_u64();
  // A single connection number across all 1000 entries is what shows reuse; the header checks read
  // the first entry only, with names matched case-insensitively.
  for (const auto& entry : log) EXPECT_EQ(entry.as_object().find("connection")->as_u64(), connection);
  bool host = false, gzip = false;
  for (const auto& header : first.find("headers")->as_array()) {
    const auto& pair = header.as_array();
    if (iequals(pair[0].as_string(), "host")) host = pair[1].as_string() == "127.0.0.1:" + std::to_string(server().port());
    if (iequals(pair[0].as_string(), "accept-encoding")) gzip = pair[1].as_string() == "gzip";
  }
  EXPECT_TRUE(host);
  EXPECT_TRUE(gzip);
}

}  // namespace
