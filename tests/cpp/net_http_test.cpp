// The HTTP/1.1 pool against a scripted server on 127.0.0.1: reuse, retries of
// dropped connections, gzip, time-outs, cancellation, request checks, streams.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/gzip.hpp"
#include "net/http_pool.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace marlune::net;
using namespace marlune::net::testing;

namespace {

// Builds a request from the port and target alone; every other field keeps OwnedRequest's
// defaults, and the Host checks below show the host default reaches the server as 127.0.0.1.
OwnedRequest get(std::uint16_t port, std::string target = "/") {
  OwnedRequest r;
  r.port = port;
  r.target = std::move(target);
  return r;
}

// A 200 answer whose body defaults to the "ok" that send_many checks; extra is spliced into the
// head as raw field lines, each ending in CRLF, such as a Content-Encoding line.
Reply ok(std::string body = "ok", std::string extra = "") { return reply(response(200, body, extra)); }

// ---- keep-alive ----

asio::awaitable<Result<int>> send_many(HttpPool pool, std::uint16_t port, int count) {
  // Each request is awaited before the next goes out, so a pool that returns connections to its
  // idle set can serve the whole run over one; the first failure or unexpected answer stops it.
  for (int i = 0; i < count; ++i) {
    auto r = co_await pool.send(Request{.host = "127.0.0.1", .port = port, .target = "/n"});
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200 || r->body != "ok") co_return fail(ErrorKind::Internal, "unexpected answer");
  }
  co_return count;
}

TEST(NetHttp, ThousandSequentialRequestsShareOneConnection) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool;
  // One accepted connection, one opened by the pool and one idle afterwards: all 1000 exchanges
  // reused it and the last one gave it back.
  ASSERT_EQ(run(send_many(pool, server.port(), 1000)).value(), 1000);
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(server.requests().size(), 1000u);
  EXPECT_EQ(pool.stats().connections_opened, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);
}

TEST(NetHttp, ConcurrentRequestsOpenConnectionsThatAreReusedLater) {
  // Up to a few hundred callers at once: none of their connections is closed
  // when they all go idle together, so a second burst opens none.
  for (std::size_t callers : {16u, 300u}) {
    SCOPED_TRACE(callers);
    TestServer server([](const SeenRequest&) { return ok(); });
    HttpPool pool;
    for (int burst = 0; burst < 2; ++burst) {
      // Every caller is started before any result is awaited, so up to callers exchanges want a
      // connection at once; after each burst, idle equal to opened means none was dropped.
      std::vector<Started<Result<int>>> batch;
      for (std::size_t i = 0; i < callers; ++i) batch.push_back(start(send_many(pool, server.port(), 3)));
      for (auto& b : batch) ASSERT_EQ(b.get().value(), 3);
      EXPECT_LE(pool.stats().connections_opened, callers);
      EXPECT_EQ(pool.stats().idle, pool.stats().connections_opened);
    }
    // A sequential run after both bursts must find an idle connection rather than open one.
    const auto opened = pool.stats().connections_opened;
    ASSERT_EQ(run(send_many(pool, server.port(), 5)).value(), 5);
    EXPECT_EQ(pool.stats().connections_opened, opened);
  }
}

// Sends `count` requests and fails unless every step ran on the thread the
// first one started on.
asio::awaitable<Result<std::thread::id>> send_on_one_thread(HttpPool pool, std::uint16_t port, int count) {
  // The thread id is taken once at the start and compared after every await; a mismatch fails the
  // run, and on success the id is returned so runs on different contexts can be compared.
  const auto first = std::this_thread::get_id();
  for (int i = 0; i < count; ++i) {
    auto r = co_await pool.send(Request{.host = "127.0.0.1", .port = port, .target = "/n"});
    if (!r) co_return std::unexpected(r.error());
    if (std::this_thread::get_id() != first) co_return fail(ErrorKind::Internal, "the exchange moved to another thread");
  }
  co_return first;
}

TEST(NetHttp, AnExchangeStaysOnItsWorkerAndUsesThatContextsConnections) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool(PoolOptions{.exchange_timeout = std::chrono::seconds(30)});
  auto alone = run(send_on_one_thread(pool, server.port(), 50));
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(pool.stats().connections_opened, 1u);

  // The remaining checks need a second context; with only one, the test stops after the
  // single-context part.
  Runtime& rt = runtime();
  if (rt.thread_count() < 2) GTEST_SKIP() << "a single context";
  // A call on another context does not take the first context's idle
  // connection (its socket is served by the first context's reactor): it opens
  // its own, and each context goes on reusing its own.
  Placement first = rt.place();
  // The asserted indexes show successive place() calls gave context 0 first and another context
  // next; first shares run()'s thread, since on_first later returns the same id as alone.
  Placement second = rt.place();
  ASSERT_EQ(first.index(), 0u);
  ASSERT_NE(second.index(), 0u);
  // start_on runs the coroutine on the given placement and get() blocks for its result; a new
  // thread id together with two opened connections shows the second context opened its own.
  auto on_second = start_on(std::move(second), send_on_one_thread(pool, server.port(), 5)).get();
  ASSERT_TRUE(on_second) << on_second.error().message;
  EXPECT_NE(*on_second, *alone);
  EXPECT_EQ(pool.stats().connections_opened, 2u);
  auto on_first = start_on(std::move(first), send_on_one_thread(pool, server.port(), 5)).get();
  ASSERT_TRUE(on_first) << on_first.error().message;
  EXPECT_EQ(*on_first, *alone);
  EXPECT_EQ(pool.stats().connections_opened, 2u);
  // Two idle connections remain, one per context, after each context has gone back to reusing its
  // own.
  EXPECT_EQ(pool.stats().idle, 2u);
}

TEST(NetHttp, RequestHeadCarriesHostLengthEncodingAndCallerFields) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool;
  // The target carries an escaped slash and a plus; the server sees it byte for byte, so the pool
  // passes it through without decoding or re-encoding.
  OwnedRequest r = get(server.port(), "/a%2Fb?x=1+2");
  r.method = "POST";
  r.body = "{\"a\":1}";
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  ASSERT_TRUE(run(send(pool, r)));
  // A POST with no body still gets Content-Length: 0, checked on the second seen request.
  OwnedRequest empty_post = get(server.port());
  empty_post.method = "POST";
  ASSERT_TRUE(run(send(pool, empty_post)));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a%2Fb?x=1+2");
  // Field names are looked up lowercase here; the Host value carries the port, and Content-Length
  // 7 is the byte count of the JSON body.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
  EXPECT_EQ(seen[0].header("content-length"), "7");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[1].header("content-length"), "0");
}

// ---- what is never reused ----

TEST(NetHttp, AHalfReadResponseClosesItsConnection) {
  // 256 KiB is far more than one next() returns, as the smaller first piece confirms, so the
  // stream is dropped with most of the body unread.
  const std::string big = sample_text(256 * 1024);
  TestServer server([&](const SeenRequest& r) { return r.target == "/big" ? ok(big) : ok(); });
  HttpPool pool;
  {
    auto stream = run(open(pool, get(server.port(), "/big")));
    ASSERT_TRUE(stream);
    auto piece = run(stream->next());
    ASSERT_TRUE(piece);
    EXPECT_FALSE(piece->empty());
    EXPECT_LT(piece->size(), big.size());
  }  // dropped with most of the body unread
  // Unread body bytes would otherwise be taken as the next answer's head, so dropping the stream
  // must close the connection: the server sees one close, nothing is idle, and the next send is
  // accepted on a second connection.
  server.wait_closed(1);
  EXPECT_EQ(pool.stats().idle, 0u);
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(NetHttp, AnswersThatEndTheConnectionAreNotReused) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Three ways an answer ends its connection: an explicit Connection: close, a head with no length
  // so the body runs to the close, and an HTTP/1.0 status line with no keep-alive field.
  const std::vector<Case> cases = {
      {"connection close", response(200, "x", "Connection: close\r\n")},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nuntil-close"},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) {
      // Only the body-until-close answer needs the server to close; the others leave the socket
      // open, so a second accepted connection shows the pool itself declined to reuse it.
      return reply(c.answer, c.answer.find("until-close") != std::string::npos ? Reply::After::Close : Reply::After::Keep);
    });
    HttpPool pool;
    auto first = run(send(pool, get(server.port())));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(pool.stats().idle, 0u);
    ASSERT_TRUE(run(send(pool, get(server.port()))));
    EXPECT_EQ(server.accepted(), 2u);
  }
}

TEST(NetHttp, ACallerAskingForConnectionCloseGetsNoReuse) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool;
  OwnedRequest r = get(server.port());
  // The caller's own Connection: close is honoured after the answer: nothing goes back to the idle
  // set.
  r.headers = {{"Connection", "close"}};
  ASSERT_TRUE(run(send(pool, r)));
  EXPECT_EQ(pool.stats().idle, 0u);
}

// ---- dropped idle connections ----

TEST(NetHttp, APooledConnectionDroppedAfterTheRequestIsRetriedOnlyWithoutSideEffects) {
  // The second request reaches the first connection, which then closes without
  // a byte of answer: a server timing out an idle connection does that, and so
  // does one that applied a write and died before answering. Only a request
  // that cannot change anything may go out again.
  struct Case {
    const char* method;
    bool resent;
  };
  for (const Case& c : {Case{"GET", true}, Case{"HEAD", true}, Case{"POST", false}, Case{"PUT", false},
                        Case{"DELETE", false}, Case{"PATCH", false}}) {
    SCOPED_TRACE(c.method);
    std::atomic<int> n{0};
    // n counts requests across all connections: the first is answered, the second, the first on
    // the reused connection, gets a close without a byte, and any resend is answered again.
    TestServer server([&](const SeenRequest&) { return ++n == 2 ? reply("", Reply::After::Close) : ok("fine"); });
    HttpPool pool;
    // The first exchange leaves connection 1 idle, so the second request is written to it, as the
    // connection number on the second seen request confirms.
    ASSERT_TRUE(run(send(pool, get(server.port()))));
    OwnedRequest second = get(server.port());
    second.method = c.method;
    if (!c.resent) second.body = "payload";
    auto r = run(send(pool, second));
    const auto seen = server.requests();
    EXPECT_EQ(seen[1].connection, 1u);
    // A retried method is seen a third time, on a new connection 2, and the caller gets the 200
    // with no error; any other method fails with Io, is seen twice in all, and no second
    // connection is accepted.
    if (c.resent) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200u);
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].connection, 2u);
      EXPECT_EQ(seen[2].method, c.method);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Io) << r.error().message;
      EXPECT_EQ(seen.size(), 2u);
      EXPECT_EQ(server.accepted(), 1u);
    }
  }
}

TEST(NetHttp, AFreshConnectionClosedBeforeAnAnswerIsNotRetried) {
  // The server closes every connection without answering, so the only attempt fails with Io; a
  // single seen request shows no retry on a connection that was just opened.
  TestServer server([](const SeenRequest&) { return reply("", Reply::After::Close); });
  HttpPool pool;
  auto r = run(send(pool, get(server.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(NetHttp, AnIdleConnectionTheServerClosedIsReplacedWithoutAnError) {
  // Every answer is followed by a close, so the connection the first send returns to the pool is
  // dead by the time the second send takes it.
  TestServer server([](const SeenRequest&) { return reply(response(200, "x"), Reply::After::Close); });
  HttpPool pool;
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  server.wait_closed(1);  // the pooled connection is dead before it is taken
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(NetHttp, IdleConnectionsExpire) {
  TestServer server([](const SeenRequest&) { return ok(); });
  // A 1 ms idle limit against a 5 ms sleep makes the first connection expire: the second send
  // opens a new one, and the final wait shows the expired one was closed.
  HttpPool pool(PoolOptions{.idle_timeout = 1ms});
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  EXPECT_EQ(server.accepted(), 2u);
  server.wait_closed(1);
}

TEST(NetHttp, AForkedChildNeverTouchesItsParentsPooledConnections) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool;
  ASSERT_TRUE(run(send(pool, get(server.port()))));
  ASSERT_EQ(pool.stats().idle, 1u);
  const pid_t child = fork_quietly({&server});
  ASSERT_GE(child, 0);
  // Only the child takes this branch, and it reports through its exit status alone: 0 only if its
  // send succeeded and the pool's opened count, 1 at the fork, reached 2.
  if (child == 0) {
    // The inherited connection belongs to the parent: the child opens its own.
    auto r = run(send(pool, get(server.port(), "/child")));
    ::_exit(r && pool.stats().connections_opened == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connection still works and is still the one it had.
  ASSERT_TRUE(run(send(pool, get(server.port(), "/parent"))));
  // The child's request sits on connection 2 and the parent's later one on connection 1, so the
  // child never wrote to the inherited socket.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/child");
  EXPECT_EQ(seen[1].connection, 2u);
  EXPECT_EQ(seen[2].connection, 1u);
}

TEST(NetHttp, AForkedChildsTimeOutsStillFire) {
  TestServer server([](const SeenRequest& r) {
    return r.target == "/hang" ? reply("", Reply::After::Hang) : ok();
  });
  HttpPool pool(PoolOptions{.exchange_timeout = 200ms});
  ASSERT_TRUE(run(send(pool, get(server.port()))));  // the parent's deadlines are being watched
  const pid_t child = fork_quietly({&server});
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The /hang answer never comes, so only the 200 ms exchange limit can end this call; exit 2
    // means run_bounded gave up waiting, 1 that the call ended another way, 0 a Timeout error.
    auto r = run_bounded(send(pool, get(server.port(), "/hang")));
    ::_exit(!r ? 2 : !*r && r->error().kind == ErrorKind::Timeout ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child's request never ended";
  server.drain();
}

// ---- gzip ----

TEST(NetHttp, GzipAnswersAreInflatedAndLoseTheirEncodingFields) {
  const std::string text = sample_text(200 * 1024);
  const std::string packed = gzip(text);
  TestServer server([&](const SeenRequest&) { return ok(packed, "Content-Encoding: gzip\r\n"); });
  HttpPool pool;
  auto r = run(send(pool, get(server.port())));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, text);
  // Both encoding fields described the compressed bytes, so they are removed once the body is
  // inflated; inflating does not stop the connection going back idle.
  EXPECT_FALSE(r->headers.contains("content-encoding"));
  EXPECT_FALSE(r->headers.contains("content-length"));
  EXPECT_EQ(pool.stats().idle, 1u);

  // With decompress off, the compressed bytes and the Content-Encoding field come back as sent;
  // the mixed-case lookup shows headers.find ignores case.
  HttpPool raw(PoolOptions{.decompress = false});
  auto kept = run(send(raw, get(server.port())));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, packed);
  EXPECT_EQ(kept->headers.find("Content-Encoding"), "gzip");
  // A cap equal to the inflated size is enough, since the cap is inclusive, as the NetGzip test
  // shows with 6 bytes under a cap of 6.
  auto later = gunzip(kept->body, text.size());
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, text);
}

TEST(NetHttp, BrokenGzipBodiesAreErrors) {
  const std::string packed = gzip("hello hello hello hello");
  std::string corrupt = packed;
  // Three bodies labelled gzip: one with a middle byte's bits flipped, one missing its last 6
  // bytes, which cuts into the 8-byte gzip trailer, and one that is not gzip at all.
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {Case{"corrupt", corrupt}, Case{"truncated", packed.substr(0, packed.size() - 6)},
                        Case{"not gzip", "plain text"}}) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return ok(c.body, "Content-Encoding: gzip\r\n"); });
    HttpPool pool;
    auto r = run(send(pool, get(server.port())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Decompress) << r.error().message;
    // The head is sound, so opening a stream succeeds; the same fault surfaces as Decompress only
    // once the body is read.
    auto s = run(open(pool, get(server.port())));
    ASSERT_TRUE(s);
    auto rest = run(s->read_rest());
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, ErrorKind::Decompress);
  }
}

TEST(NetHttp, InflatedBodiesRespectTheSizeCap) {
  const std::string bomb = gzip(std::string(4 * 1024 * 1024, 'a'));  // a few KiB on the wire
  TestServer server([&](const SeenRequest&) { return ok(bomb, "Content-Encoding: gzip\r\n"); });
  // 4 MiB inflated against a 1 MiB cap: send refuses the body, while a stream on the same pool
  // hands all 4 MiB out in pieces of at most 64 KiB, so the cap does not bound a stream's total.
  HttpPool pool(PoolOptions{.max_body_bytes = 1024 * 1024});
  auto r = run(send(pool, get(server.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Decompress);
  // A stream hands the same body out in bounded pieces.
  auto s = run(open(pool, get(server.port())));
  ASSERT_TRUE(s);
  std::size_t total = 0;
  for (;;) {
    auto piece = run(s->next());
    ASSERT_TRUE(piece);
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), 64u * 1024);
    total += piece->size();
  }
  EXPECT_EQ(total, 4u * 1024 * 1024);
}

TEST(NetGzip, ConcatenatedMembersDecodeAndTrailingGarbageFails) {
  // Concatenated members join into one body, empty input gives an empty body, bytes after a member
  // that are not gzip fail, and the cap is inclusive: 6 inflated bytes fail under 5 and pass under
  // 6.
  EXPECT_EQ(gunzip(gzip("ab") + gzip("cd"), 100).value(), "abcd");
  EXPECT_EQ(gunzip("", 100).value(), "");
  EXPECT_EQ(gunzip(gzip("ab") + "xy", 100).error().kind, ErrorKind::Decompress);
  EXPECT_EQ(gunzip(gzip("abcdef"), 5).error().kind, ErrorKind::Decompress);
  EXPECT_EQ(gunzip(gzip("abcdef"), 6).value(), "abcdef");
}

// ---- streamed bodies ----

TEST(NetHttp, StreamedChunksArriveAsTheServerSendsThem) {
  // The gate, shared with the server's reply, holds back the second piece until opened; the
  // nullptr gate lets the first piece, head and first chunk together, go out at once.
  auto second_chunk = std::make_shared<Gate>();
  TestServer server([&](const SeenRequest&) {
    Reply r;
    r.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("data: one\n\n"),
                chunk("data: two\n\n") + "0\r\n\r\n"};
    r.gates = {nullptr, second_chunk};
    return r;
  });
  HttpPool pool;
  auto s = run(open(pool, get(server.port())));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), 200u);
  EXPECT_EQ(s->headers().find("transfer-encoding"), "chunked");
  // next() returns the first chunk while the second is still held, so a stream hands out data as
  // it arrives; the empty piece after the terminating chunk marks the end, and the connection is
  // idle again.
  EXPECT_EQ(run(s->next()).value(), "data: one\n\n");  // before the second chunk exists
  second_chunk->open();
  EXPECT_EQ(run(s->next()).value(), "data: two\n\n");
  EXPECT_EQ(run(s->next()).value(), "");
  EXPECT_TRUE(s->done());
  EXPECT_EQ(pool.stats().idle, 1u);  // read to the end: reusable
}

TEST(NetHttp, BodilessAnswersAndInterimResponses) {
  TestServer server([](const SeenRequest& r) {
    // The 100 and 103 heads come before the real answer and are skipped: the caller sees 201 with
    // its body, and the 103's Link field is not merged in.
    if (r.target == "/interim") return reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + response(201, "made"));
    if (r.target == "/none") return reply("HTTP/1.1 204 No Content\r\n\r\n");
    // A Content-Length of 10 with no bytes after it is a HEAD answer; the pool must not wait for
    // those 10 bytes, and a single accepted connection shows all three answers left it in step.
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");  // the answer to HEAD
  });
  HttpPool pool;
  auto interim = run(send(pool, get(server.port(), "/interim")));
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 201u);
  EXPECT_EQ(interim->body, "made");
  EXPECT_FALSE(interim->headers.contains("link"));
  auto none = run(open(pool, get(server.port(), "/none")));
  ASSERT_TRUE(none);
  // A 204 has no body, so the stream is done at once and its connection is already back in the
  // pool.
  EXPECT_TRUE(none->done());  // no body to wait for: the connection is back already
  OwnedRequest head = get(server.port(), "/head");
  head.method = "HEAD";
  auto h = run(send(pool, head));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->headers.find("content-length"), "10");
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(NetHttp, OversizedAndMalformedAnswersAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"body over cap", response(200, std::string(2000, 'x'))},
      {"header over cap", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'h') + "\r\nContent-Length: 0\r\n\r\n"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return reply(c.answer, Reply::After::Close); });
    // Caps of 1000 body bytes and 4096 head bytes: the 2000-byte body and the 5000-byte field pass
    // them, while the other answers are not HTTP, have a non-numeric status, or a chunk size that
    // is not hex.
    HttpPool pool(PoolOptions{.max_body_bytes = 1000, .max_header_bytes = 4096});
    auto r = run(send(pool, get(server.port())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol) << r.error().message;
  }
}

// The head's cap holds for the head as a whole, however its bytes arrive. A
// connection keeps its read buffer, grown by a large head within the cap, for
// the next answer: that answer's status line then arrives whole in the first
// read, and the parser's own limit would hold the status line and the fields
// to the cap each, not together.
TEST(NetHttp, HeadOverCapIsRefusedWhenItsStatusLineArrivesInOneRead) {
  // This head totals 2949 bytes, 17 for the status line, 2911 for the X-Large line, 19 for
  // Content-Length and 2 for the blank line, so it fits the 3000-byte cap.
  const std::string within = "HTTP/1.1 200 OK\r\nX-Large: " + std::string(2900, 'w') + "\r\nContent-Length: 0\r\n\r\n";
  // This head has a 1715-byte status line and 1832 bytes of fields: each is under 3000, but
  // together they make 3547, so only a check on the head as a whole refuses it.
  const std::string over =
      "HTTP/1.1 200 " + std::string(1700, 'r') + "\r\nX-Large: " + std::string(1800, 'h') + "\r\nContent-Length: 0\r\n\r\n";
  TestServer server([&](const SeenRequest& r) { return reply(r.target == "/within" ? within : over); });
  HttpPool pool(PoolOptions{.max_header_bytes = 3000});
  OwnedRequest first = get(server.port());
  first.target = "/within";
  auto accepted = run(send(pool, first));
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto r = run(send(pool, get(server.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol) << r.error().message;
  EXPECT_NE(r.error().message.find("header"), std::string::npos) << r.error().message;
  EXPECT_EQ(server.accepted(), 1u);  // the second answer came on the same connection
}

// ---- requests refused before sending ----

TEST(NetHttp, UnsafeRequestsAreRefusedBeforeAnythingIsSent) {
  TestServer server([](const SeenRequest&) { return ok(); });
  HttpPool pool;
  struct Case {
    const char* name;
    std::function<void(OwnedRequest&)> spoil;
  };
  // Each case breaks one rule: a byte that could end a line in a field value, target, method or
  // host; a separator or nothing in a field name; a framing field the pool writes itself, as the
  // computed Content-Length shows; or a host form the pool refuses.
  const std::vector<Case> cases = {
      {"CRLF in value", [](OwnedRequest& r) { r.headers = {{"X-A", "v\r\nX-Injected: 1"}}; }},
      {"LF in value", [](OwnedRequest& r) { r.headers = {{"X-A", "v\nX"}}; }},
      {"CR in value", [](OwnedRequest& r) { r.headers = {{"X-A", "v\rX"}}; }},
      {"NUL in value", [](OwnedRequest& r) { r.headers = {{"X-A", std::string("v\0x", 3)}}; }},
      {"space in name", [](OwnedRequest& r) { r.headers = {{"X A", "v"}}; }},
      {"colon in name", [](OwnedRequest& r) { r.headers = {{"X:A", "v"}}; }},
      {"empty name", [](OwnedRequest& r) { r.headers = {{"", "v"}}; }},
      {"framing field", [](OwnedRequest& r) { r.headers = {{"Content-Length", "5"}}; }},
      {"chunked field", [](OwnedRequest& r) { r.headers = {{"transfer-encoding", "chunked"}}; }},
      {"CRLF in target", [](OwnedRequest& r) { r.target = "/x HTTP/1.1\r\nX: y"; }},
      {"space in target", [](OwnedRequest& r) { r.target = "/a b"; }},
      {"empty target", [](OwnedRequest& r) { r.target = ""; }},
      {"bad method", [](OwnedRequest& r) { r.method = "GET /"; }},
      {"bad host", [](OwnedRequest& r) { r.host = "127.0.0.1\r\nX: y"; }},
      {"host with slash", [](OwnedRequest& r) { r.host = "a/b"; }},
      {"empty host", [](OwnedRequest& r) { r.host = ""; }},
      {"bracketed ipv4", [](OwnedRequest& r) { r.host = "[127.0.0.1]"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedRequest r = get(server.port());
    c.spoil(r);
    auto result = run(send(pool, r));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidRequest);
  }
  // No refused request got as far as a connection.
  EXPECT_EQ(server.accepted(), 0u);
  OwnedRequest tab = get(server.port());
  tab.headers = {{"X-Tab", "a\tb"}};
  // A tab in a value, unlike CR, LF or NUL, passes the checks and the request is sent.
  EXPECT_TRUE(run(send(pool, tab)));  // a tab is a legal field character
}

// ---- connect failures and time-outs ----

// A listener whose backlog is full: further connects hang in SYN_SENT.
struct FullBacklog {
  // A backlog of 0 with filler's blocking connect taking the slot leaves no room, so the pool's
  // connects here do not complete; io is never run and only backs the blocking calls, and being
  // declared first it is built before the acceptor and socket given it.
  FullBacklog() : listener(io), filler(io) {
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener.listen(0);
    filler.connect(listener.local_endpoint());
  }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor listener;
  tcp::socket filler;
};

TEST(NetHttp, ConnectTimeOutAndRefusedConnection) {
  FullBacklog backlog;
  // A 50 ms connect limit against the full backlog gives Timeout rather than a hang.
  HttpPool pool(PoolOptions{.connect_timeout = 50ms});
  auto r = run(send(pool, get(backlog.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
  // A shorter whole-exchange limit bounds the connect as well.
  HttpPool exchange_bound(PoolOptions{.exchange_timeout = 50ms});
  auto bounded = run(send(exchange_bound, get(backlog.port())));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().kind, ErrorKind::Timeout) << bounded.error().message;

  // The scope destroys the server, so its port has no listener and the connect is refused, which
  // the pool reports as Connect rather than Timeout.
  std::uint16_t closed_port;
  {
    TestServer gone([](const SeenRequest&) { return ok(); });
    closed_port = gone.port();
  }
  auto refused = run(send(pool, get(closed_port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect) << refused.error().message;
}

TEST(NetHttp, WholeExchangeTimeOutFromPoolOrRequest) {
  TestServer server([](const SeenRequest& r) {
    // Three of the ten announced body bytes arrive before the hang, so the limit must also cover
    // reading the body, not only the head.
    if (r.target == "/slow-body") return reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::After::Hang);
    return reply("", Reply::After::Hang);
  });
  HttpPool timed(PoolOptions{.exchange_timeout = 50ms});
  auto r = run(send(timed, get(server.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
  auto body = run(send(timed, get(server.port(), "/slow-body")));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::Timeout);

  HttpPool untimed;
  OwnedRequest own = get(server.port());
  // A pool with no exchange limit takes the request's own 30 ms timeout instead.
  own.timeout = 30ms;
  auto per_request = run(send(untimed, own));
  ASSERT_FALSE(per_request);
  EXPECT_EQ(per_request.error().kind, ErrorKind::Timeout);
  // No timed-out connection went back to either pool, so the three exchanges used three
  // connections, and each must be seen closed.
  EXPECT_EQ(timed.stats().idle + untimed.stats().idle, 0u);
  server.drain();
  server.wait_closed(3);
}

// ---- cancellation at each await point ----

TEST(NetHttp, CancellationAtEveryStepClosesTheConnection) {
  FullBacklog backlog;
  TestServer silent([](const SeenRequest&) { return ok(); }, TestServer::Mode::Silent);
  TestServer hanging([](const SeenRequest& r) {
    if (r.target == "/body") return reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Reply::After::Hang);
    return reply("", Reply::After::Hang);
  });
  struct Case {
    const char* name;
    OwnedRequest request;
    std::function<void()> wait_until_stuck;
    TestServer* server;
  };
  OwnedRequest handshake = get(silent.port());
  handshake.scheme = Scheme::Https;
  OwnedRequest big_upload = get(silent.port());
  big_upload.method = "PUT";
  big_upload.body = std::string(64 * 1024 * 1024, 'u');  // far more than socket buffers hold
  // Each case parks the exchange at one await: connect against the full backlog, a TLS handshake
  // the silent server never answers, a 64 MiB upload that fills the socket buffers, then the head
  // and the body from a hanging server; the upload waits for silent's second accept, the first
  // being the handshake's, and the connect case has no server, so a short sleep is used.
  const std::vector<Case> cases = {
      {"connect", get(backlog.port()), [] { std::this_thread::sleep_for(5ms); }, nullptr},
      {"tls handshake", handshake, [&] { silent.wait_accepted(1); }, &silent},
      {"write", big_upload, [&] { silent.wait_accepted(2); }, &silent},
      {"read head", get(hanging.port(), "/head"), [&] { hanging.wait_requests(1); }, &hanging},
      {"read body", get(hanging.port(), "/body"), [&] { hanging.wait_requests(2); }, &hanging},
  };
  HttpPool pool;
  std::size_t closed_silent = 0, closed_hanging = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(send(pool, c.request));
    c.wait_until_stuck();
    // Cancelling the handle must end the call with Cancelled and leave nothing idle; the counts
    // give how many closes each server must then see.
    s.handle.cancel();
    auto r = s.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().message;
    EXPECT_EQ(pool.stats().idle, 0u);
    if (c.server == &silent) ++closed_silent;
    if (c.server == &hanging) ++closed_hanging;
  }
  // The server only notices a close once it reads; it must see every one.
  silent.drain();
  hanging.drain();
  silent.wait_closed(closed_silent);
  hanging.wait_closed(closed_hanging);

  // Cancelling a stream's read closes it too.
  auto stream = run(open(pool, get(hanging.port(), "/body")));
  ASSERT_TRUE(stream);
  // The first next() returns the 7 bytes already sent; the second waits on the other 93 of the 100
  // announced, and cancelling it closes the connection, after which next() fails.
  auto pending = start(stream->next());
  EXPECT_EQ(pending.get().value(), "partial");
  auto stuck = start(stream->next());
  hanging.wait_requests(3);
  stuck.handle.cancel();
  EXPECT_EQ(stuck.get().error().kind, ErrorKind::Cancelled);
  hanging.wait_closed(closed_hanging + 1);
  EXPECT_FALSE(run(stream->next()));
}

}  // namespace
