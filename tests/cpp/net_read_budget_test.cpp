// The read-ahead budget of large bodies: reads past it wait for the answers
// already read to be let go, and every wait ends, by a release, a
// cancellation, a time-out or a stall, without leaving anything counted.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "net/http_pool.hpp"
#include "net/read_budget.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using namespace marlune::net;
using namespace marlune::net::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLarge = 64 * 1024;

// Limits a test server's answers can reach; the stall time is long enough
// never to come into play unless a test asks for it.
class Limits {
 public:
  explicit Limits(std::size_t ahead, std::chrono::milliseconds stall = std::chrono::hours(1))
      : old_(set_read_budget_limits({.large_body = kLarge, .ahead = ahead, .stall = stall})) {}
  ~Limits() { set_read_budget_limits(old_); }

 private:
  ReadBudgetLimits old_;
};

OwnedRequest get(std::uint16_t port, std::string target = "/") {
  OwnedRequest r;
  r.port = port;
  r.target = std::move(target);
  return r;
}

// Polls until `holds`; false after 10 s (a hang, not a measured time).
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 10000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return holds();
}

bool ready(const Started<Result<Response>>& call) { return call.result.wait_for(0s) == std::future_status::ready; }

}  // namespace

TEST(NetReadBudget, LargeBodiesWaitForThoseHeldAndAllArriveWhole) {
  Limits limits(160 * 1024);  // two bodies of 64 KiB fit, a third waits
  const std::string body = sample_text(kLarge);
  TestServer server([&](const SeenRequest&) { return reply(response(200, body)); });
  HttpPool pool;
  const auto waited_before = read_budget_stats().waited;

  std::vector<Started<Result<Response>>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(start(send(pool, get(server.port()))));
  ASSERT_TRUE(eventually([] { return read_budget_stats().waiting == 4; }));
  ASSERT_TRUE(eventually([&] { return std::count_if(calls.begin(), calls.end(), ready) == 2; }));

  // A slow consumer: it lets go of one answer at a time, and each one it
  // lets go of lets the next body in.
  std::vector<bool> taken(calls.size(), false);
  std::vector<Response> held;
  for (std::size_t finished = 0; finished < calls.size();) {
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < calls.size(); ++i)
        if (!taken[i] && ready(calls[i])) return true;
      return false;
    }));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (taken[i] || !ready(calls[i])) continue;
      taken[i] = true;
      ++finished;
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->body == body);
      EXPECT_EQ(r->lease.bytes(), kLarge);
      held.push_back(std::move(*r));
    }
    EXPECT_LE(read_budget_stats().held, 160u * 1024);
    held.erase(held.begin());
  }
  held.clear();
  EXPECT_EQ(read_budget_stats().held, 0u);
  EXPECT_EQ(read_budget_stats().waiting, 0u);
  EXPECT_GE(read_budget_stats().waited - waited_before, 4u);
}

TEST(NetReadBudget, AWaitingReadEndsOnCancellationAndOnItsTimeOut) {
  Limits limits(kLarge);
  const std::string body = sample_text(kLarge);
  TestServer server([&](const SeenRequest&) { return reply(response(200, body)); });
  HttpPool pool;
  auto first = run(send(pool, get(server.port())));
  ASSERT_TRUE(first) << first.error().message;

  auto cancelled = start(send(pool, get(server.port())));
  ASSERT_TRUE(eventually([] { return read_budget_stats().waiting == 1; }));
  cancelled.handle.cancel();
  auto outcome = cancelled.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(read_budget_stats().waiting, 0u);

  HttpPool bounded(PoolOptions{.exchange_timeout = 200ms});
  auto timed_out = run(send(bounded, get(server.port())));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
  EXPECT_NE(timed_out.error().message.find("timed out after 200 ms"), std::string::npos) << timed_out.error().message;
  EXPECT_EQ(read_budget_stats().waiting, 0u);

  // Neither left anything counted: once the first answer goes, reads go on.
  first = Response();
  EXPECT_EQ(read_budget_stats().held, 0u);
  auto after = run(send(pool, get(server.port())));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->body == body);
}

TEST(NetReadBudget, SmallBodiesNeverWaitAndAStallLetsOneLargeBodyThrough) {
  const std::string large = sample_text(kLarge);
  TestServer server([&](const SeenRequest& r) { return reply(response(200, r.target == "/small" ? "small" : large)); });
  HttpPool pool;
  Limits limits(kLarge, 50ms);
  auto stranded = run(send(pool, get(server.port())));  // never let go before the end
  ASSERT_TRUE(stranded) << stranded.error().message;
  const auto waited_before = read_budget_stats().waited;

  auto small = run(send(pool, get(server.port(), "/small")));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body, "small");
  EXPECT_EQ(small->lease.bytes(), 0u);
  EXPECT_EQ(read_budget_stats().waited, waited_before);

  // Nothing is given back, yet a large read still ends: the stall lets it in.
  auto through = run_bounded(send(pool, get(server.port())));
  ASSERT_TRUE(through) << "the read waited for good";
  ASSERT_TRUE(*through) << (*through).error().message;
  EXPECT_TRUE((*through)->body == large);
  EXPECT_EQ(read_budget_stats().waited, waited_before + 1);
  stranded = Response();
  *through = Response();
  EXPECT_EQ(read_budget_stats().held, 0u);
}
