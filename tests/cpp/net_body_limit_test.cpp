// Body size limits of the pool: large answers arrive whole however they are
// framed, and a body that never ends is refused at the cap while the call
// holds little more than the cap and gives it all back afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "net/gzip.hpp"
#include "net/http_pool.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using namespace marlune::net;
using namespace marlune::net::testing;

namespace {

OwnedRequest get(std::uint16_t port) {
  OwnedRequest r;
  r.port = port;
  return r;
}

asio::awaitable<Result<std::string>> read_whole_stream(HttpPool pool, OwnedRequest r) {
  auto stream = co_await open(pool, std::move(r));
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await stream->read_rest();
}

std::string chunked_head(std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + std::string(extra) + "\r\n";
}

// ---- answers above the parser's own default limit (8 MiB) ----

TEST(NetBodyLimit, NineMebibyteAnswersArriveWholeHoweverTheyAreFramed) {
  const std::string body = sample_text(9 * 1024 * 1024);
  std::string chunked = chunked_head();
  for (std::size_t at = 0; at < body.size(); at += 1024 * 1024) chunked += chunk(std::string_view(body).substr(at, 1024 * 1024));
  chunked += "0\r\n\r\n";
  TestServer server([&](const SeenRequest& r) { return reply(r.target == "/chunked" ? chunked : response(200, body)); });
  HttpPool pool;
  for (const char* target : {"/length", "/chunked"}) {
    SCOPED_TRACE(target);
    OwnedRequest r = get(server.port());
    r.target = target;
    auto whole = run(send(pool, r));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(whole->body == body);
    auto streamed = run(read_whole_stream(pool, r));
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_TRUE(*streamed == body);
  }
  // A length over the cap is still refused as soon as the head says so.
  HttpPool small(PoolOptions{.max_body_bytes = 8 * 1024 * 1024});
  auto refused = run(send(small, get(server.port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Protocol);
  EXPECT_NE(refused.error().message.find("too large"), std::string::npos) << refused.error().message;
}

// ---- gzip bodies and the cap ----

// Bytes that do not compress: deflate stores them, so their gzip form is a
// little larger than they are.
std::string incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x >> 56);
  }
  return bytes;
}

std::string gzip_answer(std::string_view packed, bool chunked) {
  if (!chunked) return response(200, packed, "Content-Encoding: gzip\r\n");
  std::string answer = chunked_head("Content-Encoding: gzip\r\n");
  for (std::size_t at = 0; at < packed.size(); at += 50'000) answer += chunk(packed.substr(at, 50'000));
  return answer + "0\r\n\r\n";
}

// The cap is on the body the caller gets: a gzip answer that inflates to no
// more than the cap is taken although its compressed form, framing what does
// not compress, is a little larger; the inflated body is held to the cap
// exactly, and a compressed body far past it is refused before inflating.
TEST(NetBodyLimit, AGzipBodyIsHeldToTheCapOnceInflatedAndItsFramingMayPassIt) {
  constexpr std::size_t kSmallCap = 256 * 1024;
  const std::string fits = incompressible(kSmallCap);
  const std::string over = sample_text(kSmallCap + 1);
  const std::string twice = incompressible(2 * kSmallCap);
  ASSERT_GT(gzip(fits).size(), kSmallCap);  // what made such a body fail
  struct Case {
    const char* name;
    std::string answer;
    bool decompress;
    const std::string* body;      // the body expected, or
    std::optional<ErrorKind> refused;  // the refusal expected
    std::string_view says = {};
  };
  const Case cases[] = {
      {"at the cap once inflated, Content-Length", gzip_answer(gzip(fits), false), true, &fits, std::nullopt},
      {"at the cap once inflated, chunked", gzip_answer(gzip(fits), true), true, &fits, std::nullopt},
      {"a byte past the cap once inflated", gzip_answer(gzip(over), false), true, nullptr, ErrorKind::Decompress,
       "once inflated"},
      {"a byte past the cap once inflated, chunked", gzip_answer(gzip(over), true), true, nullptr,
       ErrorKind::Decompress, "once inflated"},
      {"compressed far past the cap", gzip_answer(gzip(twice), false), true, nullptr, ErrorKind::Protocol,
       "too large"},
      {"compressed far past the cap, chunked", gzip_answer(gzip(twice), true), true, nullptr, ErrorKind::Protocol,
       "too large"},
      {"a plain body a byte past the cap", response(200, over), true, nullptr, ErrorKind::Protocol, "too large"},
      // Kept compressed, the compressed body is what the caller gets.
      {"a gzip body not inflated", gzip_answer(gzip(fits), false), false, nullptr, ErrorKind::Protocol, "too large"},
  };
  TestServer server([&](const SeenRequest& r) {
    return reply(cases[std::stoul(r.target.substr(1))].answer, Reply::After::Close);
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpPool pool(PoolOptions{.decompress = c.decompress, .max_body_bytes = kSmallCap});
    OwnedRequest r = get(server.port());
    r.target = "/" + std::to_string(i);
    auto answer = run(send(pool, r));
    if (c.body) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_TRUE(answer->body == *c.body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, *c.refused) << answer.error().message;
      EXPECT_NE(answer.error().message.find(c.says), std::string::npos) << answer.error().message;
    }
  }
}

// ---- endless bodies and memory ----

// Kilobytes of a field of /proc/self/status ("VmRSS", "VmHWM"); -1 if absent.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Writing 5 to clear_refs sets the peak resident size back to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Footprint {
  bool measured = false;
  bool too_large = false;
  char message[240] = {};
  long rise_kib = 0;      // peak resident size above the start
  long retained_kib = 0;  // resident size above the start once the call has failed
};

// Runs `call` in a forked child, whose peak resident size then belongs to the
// call alone, and reports what it cost.
Footprint measure(const std::function<Result<std::string>()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Footprint f;
    const long start = status_kib("VmRSS");
    f.measured = start > 0 && reset_peak();
    auto r = call();
    f.rise_kib = status_kib("VmHWM") - start;
    f.retained_kib = status_kib("VmRSS") - start;
    if (!r) {
      const std::string& m = r.error().message;
      f.too_large = m.find("too large") != std::string::npos || m.find("exceeds") != std::string::npos;
      std::snprintf(f.message, sizeof f.message, "%s", m.c_str());
    }
    const bool written = ::write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Footprint f;
  const bool read = child > 0 && ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!read) return {};
  return f;
}

constexpr std::size_t kCap = 64 * 1024 * 1024;
// Room for what a call needs besides its body: parser and socket buffers,
// the gzip state, the run time's threads starting in the child.
constexpr long kMarginKib = 16 * 1024;

// A body whose length the head announces is read into one allocation of that
// size: growing by doubling would copy it several times on the way and keep up
// to twice its size until the caller lets go.
TEST(NetBodyLimit, AnAnnouncedBodyIsReadIntoOneAllocationOfItsSize) {
  for (std::size_t size : {std::size_t{300'001}, std::size_t{700'001}, std::size_t{2'500'001}}) {
    SCOPED_TRACE(size);
    const std::string body = sample_text(size);
    const std::string answer = response(200, body);
    TestServer server([&](const SeenRequest&) {
      Reply r;  // written 64 KiB at a time, so the body arrives over many reads
      for (std::size_t at = 0; at < answer.size(); at += 64 * 1024) r.pieces.emplace_back(answer.substr(at, 64 * 1024));
      return r;
    });
    HttpPool pool;
    auto whole = run(send(pool, get(server.port())));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(whole->body == body);
    EXPECT_EQ(whole->body.capacity(), size);
  }
}

TEST(NetBodyLimit, AnEndlessBodyIsRefusedAtTheCapHoldingLittleMoreAndKeepingNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine and changes every figure";
#endif
  // Each member inflates to 8 MiB; the stream of them never ends.
  const std::string bomb = gzip(std::string(8 * 1024 * 1024, '\0'));
  TestServer server([&](const SeenRequest& r) {
    Reply answer;
    if (r.target == "/plain") {
      answer.pieces = {chunked_head()};
      answer.forever = chunk(sample_text(60 * 1024));
    } else {
      answer.pieces = {chunked_head("Content-Encoding: gzip\r\n")};
      answer.forever = chunk(bomb);
    }
    answer.after = Reply::After::Close;
    return answer;
  });
  const std::uint16_t port = server.port();
  HttpPool pool(PoolOptions{.max_body_bytes = kCap});
  auto request = [port](const char* target) {
    OwnedRequest r = get(port);
    r.target = target;
    return r;
  };
  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
  };
  const Case cases[] = {
      {"endless chunked body",
       [&] {
         auto r = run(send(pool, request("/plain")));
         if (!r) return Result<std::string>(std::unexpected(r.error()));
         return Result<std::string>(std::move(r->body));
       }},
      {"gzip bomb",
       [&] {
         auto r = run(send(pool, request("/gzip")));
         if (!r) return Result<std::string>(std::unexpected(r.error()));
         return Result<std::string>(std::move(r->body));
       }},
      {"gzip bomb read whole from a stream", [&] { return run(read_whole_stream(pool, request("/gzip"))); }},
      // An answer encoded twice reaches the transport still compressed.
      {"gzip bomb inflated after the pool",
       [&] {
         std::string members;
         for (int i = 0; i < 10; ++i) members += bomb;
         return gunzip(members, kCap);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Footprint f = measure(c.call);
    if (!f.measured) GTEST_SKIP() << "this system does not let a process read and reset its peak resident size";
    EXPECT_TRUE(f.too_large) << f.message;
    EXPECT_LE(f.rise_kib, static_cast<long>(kCap / 1024) + kMarginKib);
    EXPECT_LE(f.retained_kib, kMarginKib);
  }
}

}  // namespace
