#include "net/http_pool.hpp"
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "net/body_buffer.hpp"
#include "net/gzip.hpp"
#include "net/response_parser.hpp"
#include "net/runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace marlune::net {

namespace {

// Network operations run without per-operation cancellation: a Guard answers
// cancellation by closing the connection instead. A composed operation (a TLS
// handshake, a Beast read) that is cancelled between two of its internal steps
// would otherwise lose the request and wait on; a closed socket fails every
// step that follows.
auto no_slot() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }
constexpr std::size_t kInlineTlsBody = 16 * 1024;     // bodies up to one TLS record ride in the head's record
constexpr int kMaxInformational = 8;                  // 1xx answers skipped before giving up

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::unexpected<Error> cancelled_error() { return fail(ErrorKind::Cancelled, "request cancelled"); }

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// ---- request checks ----

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold visible characters, blanks and tabs; any other control
// character (CR and LF above all) could end the field and inject another.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

bool contains_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Target {
  std::string_view host;   // without brackets: what we connect to and verify
  bool ip_literal = false;
  bool ipv6 = false;
  std::uint16_t port = 0;
  bool has_host = false;   // the caller gave its own Host field
  bool has_accept_encoding = false;
  bool close_after = false;
};

Result<Target> check_request(const Request& request) {
  Target t;
  if (!is_token(request.method)) return fail(ErrorKind::InvalidRequest, "invalid HTTP method");
  if (request.target.empty()) return fail(ErrorKind::InvalidRequest, "empty request target");
  for (char ch : request.target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      return fail(ErrorKind::InvalidRequest, "request target contains a blank or control character");
    }
  }
  std::string_view host = request.host;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Only text that could be an address is parsed as one (parsing copies it).
  const bool address_like = !host.empty() && (host.find(':') != std::string_view::npos ||
                                               host.find_first_not_of("0123456789.") == std::string_view::npos);
  error_code ec;
  const auto address = address_like ? asio::ip::make_address(std::string(host), ec) : asio::ip::address();
  if (address_like && !ec) {
    t.ip_literal = true;
    t.ipv6 = address.is_v6();
    if (bracketed && !t.ipv6) return fail(ErrorKind::InvalidRequest, "invalid host name");
  } else if (bracketed || !is_host_name(host)) {
    return fail(ErrorKind::InvalidRequest, "invalid host name");
  }
  t.host = host;
  t.port = request.port != 0 ? request.port : (request.scheme == Scheme::Https ? 443 : 80);
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) return fail(ErrorKind::InvalidRequest, "invalid header name");
    if (!is_field_value(h.value)) {
      return fail(ErrorKind::InvalidRequest,
                  "value of header '" + std::string(h.name) + "' contains a line break or control character");
    }
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) {
      return fail(ErrorKind::InvalidRequest, "header '" + std::string(h.name) + "' is set by the client itself");
    }
    if (iequals(h.name, "host")) t.has_host = true;
    if (iequals(h.name, "accept-encoding")) t.has_accept_encoding = true;
    if (iequals(h.name, "connection") && contains_token(h.value, "close")) t.close_after = true;
  }
  return t;
}

bool method_expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Sending one of these again cannot change anything on the server.
bool without_side_effects(std::string_view method) { return method == "GET" || method == "HEAD"; }

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

}  // namespace

namespace detail {

// ---- connections ----

struct OriginKey {
  Scheme scheme;
  std::uint16_t port;
  std::string host;
};

struct OriginView {
  Scheme scheme;
  std::uint16_t port;
  std::string_view host;
};

struct OriginHash {
  using is_transparent = void;
  std::size_t operator()(const OriginView& o) const noexcept {
    return std::hash<std::string_view>{}(o.host) ^ (std::size_t{o.port} << 1) ^ static_cast<std::size_t>(o.scheme);
  }
  std::size_t operator()(const OriginKey& o) const noexcept { return (*this)(OriginView{o.scheme, o.port, o.host}); }
};

struct OriginEqual {
  using is_transparent = void;
  static OriginView view(const OriginKey& k) { return {k.scheme, k.port, k.host}; }
  static OriginView view(const OriginView& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const OriginView x = view(a), y = view(b);
    return x.scheme == y.scheme && x.port == y.port && x.host == y.host;
  }
};

struct Connection {
  Connection(std::size_t home, OriginKey key, bool ip_literal, std::uint64_t generation, std::size_t buffer_limit)
      : socket(runtime().executor(home)),
        home(home),
        origin(std::move(key)),
        ip_literal(ip_literal),
        generation(generation),
        buffer(buffer_limit) {}

  tcp::socket socket;  // moved into `tls` for https
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::size_t home;    // the run-time context whose reactor serves the socket
  OriginKey origin;
  bool ip_literal;
  std::uint64_t generation;
  beast::flat_buffer buffer;  // bytes read but not parsed yet; kept for reuse
  std::string head;           // the request head, kept for its capacity
  std::optional<ResponseParser> parser;
  tcp::resolver* resolving = nullptr;

  // Per exchange.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds timeout{0};
  bool close_after = false;
  // While connecting: which limit bounds it, for the time-out's message.
  std::chrono::milliseconds connect_limit{0};
  bool connect_bounded_by_exchange = false;

  tcp::socket& lowest() noexcept { return tls ? tls->next_layer() : socket; }

  // Makes the pending (or next) operation fail at once.
  void abort() noexcept {
    if (resolving != nullptr) resolving->cancel();
    error_code ignored;
    lowest().close(ignored);
  }

  std::string where() const {
    std::string text = origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
    text += ':';
    text += std::to_string(origin.port);
    return text;
  }

  // An idle connection is worth reusing only if the server has neither closed
  // it nor sent anything unasked (such as a 408 before closing).
  bool looks_alive() noexcept {
    char byte;
    const auto n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
};

// ---- deadlines ----

// One network step waiting for its deadline: the connection to close when it
// passes, and the strand of the coroutine that waits on it.
struct Deadline {
  static constexpr std::size_t kUnlisted = SIZE_MAX;

  Clock::time_point when;
  asio::any_io_executor executor;
  Connection* target = nullptr;  // read and cleared on `executor` only
  bool fired = false;            // likewise
  std::size_t slot = kUnlisted;  // position in the watch's list, under its lock
};

// The deadlines of every step in flight, watched by one timer for the whole
// process. A timer per step would be armed and cancelled on every request,
// and each cancelled wait wakes a worker thread to run its handler on the
// caller's strand: on loopback that made a request half again as slow. Here a
// step costs a lock to enter and one to leave. The timer sleeps until the
// earliest deadline listed and is re-armed only when an earlier one arrives,
// which does not happen while every exchange has the same time-out.
class DeadlineWatch {
 public:
  // The watch of one context of the current run time: a step is watched by
  // the context its connection lives on, so its timer and its lock stay on
  // that context's thread. A forked child makes new ones and leaves its
  // parent's alone: their locks may have been held by a thread the child
  // does not have, and their timers belong to the parent's reactors. Watches
  // are never destroyed: worker threads may use them while the process exits.
  static DeadlineWatch& current(std::size_t home) {
    struct Set {
      std::uint64_t generation;
      std::vector<DeadlineWatch*> per_context;
    };
    static std::atomic<Set*> latest{nullptr};
    Runtime& rt = runtime();
    const std::uint64_t generation = rt.generation();
    Set* set = latest.load(std::memory_order_acquire);
    while (set == nullptr || set->generation != generation) {
      auto* fresh = new Set{generation, {}};
      for (std::size_t i = 0; i < rt.context_count(); ++i) fresh->per_context.push_back(new DeadlineWatch(i));
      if (latest.compare_exchange_strong(set, fresh, std::memory_order_acq_rel)) {
        set = fresh;
        break;
      }
      for (DeadlineWatch* w : fresh->per_context) delete w;
      delete fresh;  // another thread was first; `set` now holds its watches
    }
    return *set->per_context[home < set->per_context.size() ? home : 0];
  }

  std::shared_ptr<Deadline> add(Clock::time_point when, const asio::any_io_executor& executor, Connection& target) {
    auto d = std::make_shared<Deadline>();
    d->when = when;
    d->executor = executor;
    d->target = &target;
    std::lock_guard lock(mutex_);
    d->slot = listed_.size();
    listed_.push_back(d);
    if (!armed_for_ || when < *armed_for_) arm(when);
    return d;
  }

  void remove(Deadline& d) {
    std::lock_guard lock(mutex_);
    unlist(d);
  }

 private:
  explicit DeadlineWatch(std::size_t home) : timer_(runtime().executor(home)) {}

  void unlist(Deadline& d) {
    if (d.slot == Deadline::kUnlisted || d.slot >= listed_.size() || listed_[d.slot].get() != &d) return;
    listed_[d.slot] = std::move(listed_.back());
    listed_[d.slot]->slot = d.slot;
    listed_.pop_back();
    d.slot = Deadline::kUnlisted;
  }

  void arm(Clock::time_point when) {
    armed_for_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this](error_code ec) {
      if (ec != asio::error::operation_aborted) expire();
    });
  }

  void expire() {
    std::vector<std::shared_ptr<Deadline>> passed;
    {
      std::lock_guard lock(mutex_);
      armed_for_.reset();
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (std::size_t i = 0; i < listed_.size();) {
        Deadline& d = *listed_[i];
        if (d.when > now) {
          if (!next || d.when < *next) next = d.when;
          ++i;
          continue;
        }
        passed.push_back(listed_[i]);
        unlist(d);
      }
      if (next) arm(*next);
    }
    // The connection is closed on the waiting coroutine's own strand, unless
    // its step ended meanwhile.
    for (auto& d : passed) {
      asio::post(d->executor, [d] {
        if (d->target == nullptr) return;
        d->fired = true;
        d->target->abort();
      });
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Deadline>> listed_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_for_;
};

// Around the network steps on one connection: closes the connection when the
// calling coroutine is cancelled or when the deadline passes, so that whatever
// the coroutine awaits on it fails at once. Both the cancellation handler and
// the deadline's handler run on the coroutine's executor, hence never
// alongside the coroutine itself. Asio empties the coroutine's cancellation
// slot each time an operation completes, so arm() must precede every network
// await. Guards do not nest.
class Guard {
 public:
  Guard(Connection& connection, const asio::cancellation_state& state, std::optional<Clock::time_point> deadline,
        const asio::any_io_executor& executor)
      : connection_(&connection), slot_(state.slot()) {
    if (!deadline) return;
    if (*deadline <= Clock::now()) {
      passed_ = true;
      connection.abort();
      return;
    }
    watch_ = &DeadlineWatch::current(connection.home);
    deadline_ = watch_->add(*deadline, executor, connection);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    if (slot_.is_connected()) slot_.clear();
    if (!deadline_) return;
    deadline_->target = nullptr;
    watch_->remove(*deadline_);
  }

  bool fired() const noexcept { return passed_ || (deadline_ && deadline_->fired); }

  void arm() const {
    if (slot_.is_connected()) slot_.assign([c = connection_](asio::cancellation_type) { c->abort(); });
  }

 private:
  Connection* connection_;
  mutable asio::cancellation_slot slot_;
  DeadlineWatch* watch_ = nullptr;
  std::shared_ptr<Deadline> deadline_;
  bool passed_ = false;  // the deadline had passed before the step began
};

Error request_timed_out(const Connection& c) {
  return {ErrorKind::Timeout, "request to " + c.where() + " timed out after " + millis_text(c.timeout)};
}

// Turns a failed step into an error; `step` names it ("connecting to", ...).
Error step_error(const error_code& ec, std::string_view step, Connection& c, const Guard& watch,
                 const asio::cancellation_state& state, bool connecting) {
  if (watch.fired()) {
    if (connecting && !c.connect_bounded_by_exchange) {
      return {ErrorKind::Timeout, "connecting to " + c.where() + " timed out after " + millis_text(c.connect_limit)};
    }
    return request_timed_out(c);
  }
  if (cancelled(state) || ec == asio::error::operation_aborted) return cancelled_error().error();
  if (c.parser && c.parser->failure) return *c.parser->failure;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    if (ec == http::error::end_of_stream) {
      return {ErrorKind::Io, "connection to " + c.where() + " closed before a response arrived"};
    }
    if (ec == http::error::partial_message) {
      return {ErrorKind::Io, "connection to " + c.where() + " closed in the middle of the response"};
    }
    if (ec == http::error::body_limit) return {ErrorKind::Protocol, "response body from " + c.where() + " is too large"};
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return {ErrorKind::Protocol, "response header from " + c.where() + " is too large"};
    }
    return {ErrorKind::Protocol, "invalid HTTP response from " + c.where() + ": " + ec.message()};
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return {ErrorKind::Io, "connection to " + c.where() + " closed without TLS close_notify"};
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return {ErrorKind::Tls, "TLS failure with " + c.where() + ": " + ec.message()};
  }
  return {connecting ? ErrorKind::Connect : ErrorKind::Io, std::string(step) + " " + c.where() + " failed: " + ec.message()};
}

// How far a failed exchange got: whether its request may go out once more.
enum class Delivery : std::uint8_t {
  Failed,      // a time-out, a cancellation, a bad answer, a request cut off half-way
  NotSent,     // the connection refused the request's first byte
  Unanswered,  // the request went out and the connection closed before any answer
};

bool is_closed_early(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// ---- the pool ----

struct PoolCore;
void hold_across_fork(PoolCore* core);
void stop_holding_across_fork(PoolCore* core);
std::mutex& abandoned_mutex();

// Idle connections are kept per run-time context: a connection serves only
// calls placed on the context whose reactor its socket belongs to, so that a
// call never waits on another thread's reactor, and each context's list has
// a lock that only its own worker takes in the common case.
constexpr std::size_t kShards = 64;  // the run time's largest number of contexts

struct PoolCore {
  explicit PoolCore(PoolOptions o) : options(std::move(o)), shards(new Shard[kShards]) { hold_across_fork(this); }
  ~PoolCore() {
    stop_holding_across_fork(this);
    for (std::size_t i = 0; i < kShards; ++i) {
      for (auto& [key, list] : shards[i].idle) {
        for (auto& entry : list) discard(std::move(entry.connection));
      }
    }
  }

  struct IdleEntry {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<OriginKey, std::vector<IdleEntry>, OriginHash, OriginEqual> idle;  // most recent last
    std::size_t idle_count = 0;
  };

  const PoolOptions options;
  std::unique_ptr<Shard[]> shards;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> reused{0};

  std::size_t buffer_limit() const { return std::size_t{options.max_header_bytes} + 64 * 1024; }

  // A connection made under another process's run time (we are a forked child)
  // shares its socket with the parent: closing it through Asio would also
  // deregister the parent's descriptor from the epoll instance both share. Only
  // our copy of the descriptor is closed; the object is kept, unused.
  static void discard(std::unique_ptr<Connection> connection) {
    if (!connection || connection->generation == runtime().generation()) return;
    ::close(connection->lowest().native_handle());
    static auto* abandoned = new std::vector<std::unique_ptr<Connection>>();
    std::lock_guard lock(abandoned_mutex());
    abandoned->push_back(std::move(connection));
  }

  // The context a call made from this thread uses: the worker's own, or the
  // first one for a caller outside the run time (its sockets are then served
  // by that context's worker).
  static std::size_t home_of_caller() { return runtime().current_index().value_or(0) % kShards; }

  std::size_t idle_total() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard lock(shards[i].mutex);
      total += shards[i].idle_count;
    }
    return total;
  }

  std::unique_ptr<Connection> take_idle(std::size_t home, const OriginView& origin) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::unique_ptr<Connection> found;
    Shard& shard = shards[home];
    auto& idle = shard.idle;
    auto& idle_count = shard.idle_count;
    for (;;) {
      {
        std::lock_guard lock(shard.mutex);
        auto it = idle.find(origin);
        if (it == idle.end()) break;
        const auto now = Clock::now();
        auto& list = it->second;
        if (!list.empty()) {
          IdleEntry entry = std::move(list.back());
          list.pop_back();
          --idle_count;
          if (now - entry.since < options.idle_timeout) {
            found = std::move(entry.connection);
          } else {
            // The list is oldest first: everything before it is older still.
            expired.push_back(std::move(entry.connection));
            for (auto& older : list) expired.push_back(std::move(older.connection));
            idle_count -= list.size();
            list.clear();
          }
        }
      }
      if (!found) break;
      if (found->generation == runtime().generation() && found->looks_alive()) break;
      expired.push_back(std::move(found));
    }
    for (auto& c : expired) discard(std::move(c));
    if (found) reused.fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  void release(std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> evicted;
    {
      Shard& shard = shards[connection->home % kShards];
      auto& idle = shard.idle;
      auto& idle_count = shard.idle_count;
      std::lock_guard lock(shard.mutex);
      auto it = idle.find(OriginEqual::view(connection->origin));
      if (it == idle.end()) it = idle.try_emplace(connection->origin).first;
      auto& list = it->second;
      if (options.max_idle_per_origin == 0) {
        evicted = std::move(connection);
      } else {
        if (list.size() >= options.max_idle_per_origin) {
          evicted = std::move(list.front().connection);
          list.erase(list.begin());
          --idle_count;
        }
        connection->parser.reset();
        list.push_back({std::move(connection), Clock::now()});
        ++idle_count;
      }
    }
    discard(std::move(evicted));
  }

  // After the whole response was read: back to the pool if it can carry another.
  void finish(std::unique_ptr<Connection> connection, unsigned status) {
    const auto& p = *connection->parser;
    if (p.is_done() && p.keep_alive() && !connection->close_after && status != 101 &&
        connection->buffer.size() == 0 && connection->lowest().is_open()) {
      release(std::move(connection));
    } else {
      discard(std::move(connection));
    }
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(std::size_t home, const Request& request,
                                                               const Target& target,
                                                               std::optional<Clock::time_point> exchange_deadline,
                                                               std::chrono::milliseconds exchange_timeout);
  asio::awaitable<Result<void>> handshake(Connection& c, const Guard& watch, const asio::cancellation_state& state);
  // A fresh parser for the next answer on `c`. Beast checks a Content-Length
  // against the body limit as soon as the head ends, so the limit is set here,
  // before the head is read: the pool's cap for a whole body, none for a stream.
  void new_parser(Connection& c, bool head_only, bool whole) const {
    c.parser.emplace();
    c.parser->set_limits(options.max_header_bytes, whole ? std::optional(options.max_body_bytes) : std::nullopt,
                         head_only, options.decompress);
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> start(const Request& request, bool whole);
  asio::awaitable<Result<void>> write_and_read_head(Connection& c, std::string_view body, bool whole,
                                                    Delivery& delivery);
};

// Every pool's locks are held across fork(): a lock that a worker holds at
// that moment would stay locked for good in the child, where that worker does
// not exist, and the child's first request through the pool would wait on it
// forever. The forking thread takes them all before the fork and releases
// them on both sides after it (it owns them in the child too).
class ForkHeldPools {
 public:
  static ForkHeldPools& get() {
    static auto* pools = new ForkHeldPools();  // never destroyed: forks may come at any time
    return *pools;
  }
  void add(PoolCore* core) {
    std::lock_guard lock(mutex_);
    cores_.push_back(core);
  }
  void remove(PoolCore* core) {
    std::lock_guard lock(mutex_);
    std::erase(cores_, core);
  }
  std::mutex& abandoned() noexcept { return abandoned_; }

 private:
  ForkHeldPools() { ::pthread_atfork(&before_fork, &after_fork, &after_fork); }

  // The order is the only one in which these locks are ever nested.
  static void before_fork() {
    auto& self = get();
    self.mutex_.lock();
    for (PoolCore* core : self.cores_) {
      for (std::size_t i = 0; i < kShards; ++i) core->shards[i].mutex.lock();
    }
    self.abandoned_.lock();
  }
  static void after_fork() {
    auto& self = get();
    self.abandoned_.unlock();
    for (PoolCore* core : self.cores_) {
      for (std::size_t i = kShards; i-- > 0;) core->shards[i].mutex.unlock();
    }
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::vector<PoolCore*> cores_;
  std::mutex abandoned_;  // the list of connections abandoned by a forked child
};

void hold_across_fork(PoolCore* core) { ForkHeldPools::get().add(core); }
void stop_holding_across_fork(PoolCore* core) { ForkHeldPools::get().remove(core); }
std::mutex& abandoned_mutex() { return ForkHeldPools::get().abandoned(); }

asio::awaitable<Result<std::unique_ptr<Connection>>> PoolCore::connect(std::size_t home, const Request& request,
                                                                       const Target& target,
                                                                       std::optional<Clock::time_point> exchange_deadline,
                                                                       std::chrono::milliseconds exchange_timeout) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  auto c = std::make_unique<Connection>(home, OriginKey{request.scheme, target.port, std::string(target.host)},
                                        target.ip_literal, runtime().generation(), buffer_limit());
  auto deadline = Clock::now() + options.connect_timeout;
  c->connect_limit = options.connect_timeout;
  c->timeout = exchange_timeout;
  if (exchange_deadline && *exchange_deadline < deadline) {
    deadline = *exchange_deadline;
    c->connect_bounded_by_exchange = true;
  }
  Guard watch(*c, state, deadline, executor);

  std::vector<tcp::endpoint> endpoints;
  if (target.ip_literal) {
    error_code ec;
    const auto address = asio::ip::make_address(c->origin.host, ec);  // checked by check_request already
    if (ec) co_return fail(ErrorKind::InvalidRequest, "invalid host address");
    endpoints.emplace_back(address, target.port);
  } else {
    tcp::resolver resolver(runtime().executor(home));
    if (cancelled(state)) co_return cancelled_error();
    c->resolving = &resolver;  // what the guard cancels while resolving
    watch.arm();
    auto [ec, results] = co_await resolver.async_resolve(c->origin.host, std::to_string(target.port), no_slot());
    c->resolving = nullptr;
    if (ec || watch.fired() || cancelled(state)) {
      if (watch.fired() || cancelled(state) || ec == asio::error::operation_aborted) {
        co_return std::unexpected(step_error(ec, "resolving", *c, watch, state, true));
      }
      co_return fail(ErrorKind::Connect, "cannot resolve host " + c->origin.host + ": " + ec.message());
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  error_code last = asio::error::host_not_found;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    if (watch.fired()) break;
    if (cancelled(state)) co_return cancelled_error();
    error_code ignored;
    c->socket.close(ignored);
    c->socket.open(endpoint.protocol(), last);
    if (last) continue;
    watch.arm();
    std::tie(last) = co_await c->socket.async_connect(endpoint, no_slot());
    if (!last) {
      connected = true;
      break;
    }
    if (cancelled(state)) co_return cancelled_error();
  }
  if (!connected) co_return std::unexpected(step_error(last, "connecting to", *c, watch, state, true));
  error_code ignored;
  c->socket.set_option(tcp::no_delay(true), ignored);

  if (request.scheme == Scheme::Https) {
    if (auto r = co_await handshake(*c, watch, state); !r) co_return std::unexpected(std::move(r.error()));
  }
  opened.fetch_add(1, std::memory_order_relaxed);
  co_return c;
}

asio::awaitable<Result<void>> PoolCore::handshake(Connection& c, const Guard& watch, const asio::cancellation_state& state) {
  auto ctx = tls::client_context();
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  SSL* ssl = SSL_new(*ctx);
  if (ssl == nullptr) co_return fail(ErrorKind::Tls, "cannot create a TLS session: " + tls::openssl_error_text());
  if (auto named = tls::expect_peer(ssl, c.origin.host, c.ip_literal); !named) {
    SSL_free(ssl);
    co_return std::unexpected(std::move(named.error()));
  }
  try {
    c.tls.emplace(std::move(c.socket), ssl);  // the stream owns `ssl` from here, even if this throws
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Tls, std::string("cannot create a TLS stream: ") + e.what());
  }
  if (watch.fired()) co_return std::unexpected(step_error(asio::error::timed_out, "", c, watch, state, true));
  if (cancelled(state)) co_return cancelled_error();
  watch.arm();
  auto [ec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, no_slot());
  if (!ec) co_return Result<void>{};
  if (watch.fired() || cancelled(state)) co_return std::unexpected(step_error(ec, "", c, watch, state, true));
  const long verdict = SSL_get_verify_result(c.tls->native_handle());
  if (verdict != X509_V_OK) {
    co_return fail(ErrorKind::Tls, "certificate of " + c.where() + " rejected: " +
                                       X509_verify_cert_error_string(verdict));
  }
  co_return fail(ErrorKind::Tls, "TLS handshake with " + c.where() + " failed: " + ec.message());
}

asio::awaitable<Result<void>> PoolCore::write_and_read_head(Connection& c, std::string_view body, bool whole,
                                                            Delivery& delivery) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  delivery = Delivery::Failed;
  Guard watch(c, state, c.deadline, executor);

  error_code ec;
  std::size_t written = 0;
  if (cancelled(state)) co_return cancelled_error();
  watch.arm();
  if (c.tls) {
    // TLS writes one buffer per record: a small body joins the head's record.
    if (body.size() <= kInlineTlsBody) {
      c.head.append(body);
      std::tie(ec, written) = co_await asio::async_write(*c.tls, asio::buffer(c.head), no_slot());
    } else {
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(body)};
      std::tie(ec, written) = co_await asio::async_write(*c.tls, buffers, no_slot());
    }
  } else {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(body)};
    std::tie(ec, written) = co_await asio::async_write(c.socket, buffers, no_slot());
  }
  if (ec) {
    // Only a request none of whose bytes left is known never to have reached
    // the server. (Over TLS a record may count as written before the socket
    // failed to carry it: that errs on the side of not sending it again.)
    if (written == 0 && !watch.fired() && !cancelled(state) && ec != asio::error::operation_aborted) {
      delivery = Delivery::NotSent;
    }
    co_return std::unexpected(step_error(ec, "sending the request to", c, watch, state, false));
  }

  for (int informational = 0;; ++informational) {
    if (cancelled(state)) co_return cancelled_error();
    watch.arm();
    std::size_t head_bytes = 0;
    if (c.tls) {
      std::tie(ec, head_bytes) = co_await http::async_read_header(*c.tls, c.buffer, *c.parser, no_slot());
    } else {
      std::tie(ec, head_bytes) = co_await http::async_read_header(c.socket, c.buffer, *c.parser, no_slot());
    }
    if (!ec && c.parser->head_too_large(head_bytes)) ec = http::error::header_limit;
    if (ec) {
      if (!watch.fired() && !cancelled(state) && is_closed_early(ec) && !c.parser->got_some() &&
          c.buffer.size() == 0) {
        delivery = Delivery::Unanswered;
      }
      co_return std::unexpected(step_error(ec, "reading the response from", c, watch, state, false));
    }
    const unsigned status = c.parser->status;
    if (status < 100 || status >= 200 || status == 101) co_return Result<void>{};
    // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    if (informational + 1 >= kMaxInformational) {
      co_return fail(ErrorKind::Protocol, "too many interim responses from " + c.where());
    }
    new_parser(c, c.parser->skip(), whole);
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> PoolCore::start(const Request& request, bool whole) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto target = check_request(request);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const OriginView origin{request.scheme, target->port, target->host};
  const auto timeout = request.timeout ? request.timeout : options.exchange_timeout;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  const std::size_t home = home_of_caller();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> c = attempt == 0 ? take_idle(home, origin) : nullptr;
    const bool was_idle = c != nullptr;
    if (!c) {
      if (cancelled(state)) co_return cancelled_error();
      auto made = co_await connect(home, request, *target, deadline, timeout.value_or(std::chrono::milliseconds(0)));
      if (!made) co_return std::unexpected(std::move(made.error()));
      c = std::move(*made);
    }
    c->deadline = deadline;
    c->timeout = timeout.value_or(std::chrono::milliseconds(0));
    c->close_after = target->close_after;

    std::string& head = c->head;
    head.clear();
    head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    if (!target->has_host) {
      head.append("Host: ");
      if (target->ipv6) head.append("[").append(target->host).append("]");
      else head.append(target->host);
      if (target->port != (request.scheme == Scheme::Https ? 443 : 80)) {
        head.append(":");
        append_number(head, target->port);
      }
      head.append("\r\n");
    }
    for (const Header& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
    if (!target->has_accept_encoding) head.append("Accept-Encoding: gzip\r\n");
    if (!request.body.empty() || method_expects_body(request.method)) {
      head.append("Content-Length: ");
      append_number(head, request.body.size());
      head.append("\r\n");
    }
    head.append("\r\n");

    new_parser(*c, request.method == "HEAD", whole);

    if (cancelled(state)) co_return cancelled_error();
    Delivery delivery = Delivery::Failed;
    auto sent = co_await write_and_read_head(*c, request.body, whole, delivery);
    if (sent) co_return c;
    // A server may drop an idle connection just as a request goes out on it:
    // such a request goes out once more on a fresh connection, if that cannot
    // apply it twice. One that went out may have been applied before the
    // connection closed, so only a request without side effects is repeated.
    const bool repeatable = delivery == Delivery::NotSent ||
                            (delivery == Delivery::Unanswered && without_side_effects(request.method));
    if (attempt == 0 && was_idle && repeatable) continue;
    co_return std::unexpected(std::move(sent.error()));
  }
}

// ---- streamed bodies ----

struct StreamState {
  std::shared_ptr<PoolCore> core;
  std::unique_ptr<Connection> connection;  // released to the pool when the body is complete
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string piece;      // what next() returned last
  std::string raw;        // compressed bytes not inflated yet
  std::size_t raw_used = 0;
  std::optional<GzipInflater> inflater;
  bool done = false;
};

// Reads the next body bytes the parser can deliver to where it sends them.
asio::awaitable<Result<void>> read_body_some(Connection& c, bool whole, const Guard& watch) {
  auto state = co_await asio::this_coro::cancellation_state;
  error_code ec;
  if (cancelled(state)) co_return cancelled_error();
  watch.arm();
  if (c.tls) {
    if (whole) std::tie(ec, std::ignore) = co_await http::async_read(*c.tls, c.buffer, *c.parser, no_slot());
    else std::tie(ec, std::ignore) = co_await http::async_read_some(*c.tls, c.buffer, *c.parser, no_slot());
  } else {
    if (whole) std::tie(ec, std::ignore) = co_await http::async_read(c.socket, c.buffer, *c.parser, no_slot());
    else std::tie(ec, std::ignore) = co_await http::async_read_some(c.socket, c.buffer, *c.parser, no_slot());
  }
  if (ec == asio::ssl::error::stream_truncated && c.parser->need_eof() && !watch.fired() && !cancelled(state)) {
    // A body that ends with the connection: a peer that skips close_notify
    // still ends it. (Such a connection is never reused.)
    ec = {};
    c.parser->put_eof(ec);
  }
  if (ec) co_return std::unexpected(step_error(ec, "reading the response from", c, watch, state, false));
  co_return Result<void>{};
}

}  // namespace detail

using detail::Connection;
using detail::PoolCore;
using detail::StreamState;

// ---- HttpPool ----

HttpPool::HttpPool(PoolOptions options) : core_(std::make_shared<PoolCore>(std::move(options))) {}

const PoolOptions& HttpPool::options() const noexcept { return core_->options; }

PoolStats HttpPool::stats() const {
  PoolStats s;
  s.connections_opened = core_->opened.load(std::memory_order_relaxed);
  s.connections_reused = core_->reused.load(std::memory_order_relaxed);
  s.idle = core_->idle_total();
  return s;
}

asio::awaitable<Result<Response>> HttpPool::send(const Request& request) const {
  try {
    auto core = core_;
    auto state = co_await asio::this_coro::cancellation_state;
    auto executor = co_await asio::this_coro::executor;
    if (cancelled(state)) co_return cancelled_error();
    auto started = co_await core->start(request, true);
    if (!started) co_return std::unexpected(std::move(started.error()));
    std::unique_ptr<Connection> c = std::move(*started);
    auto& parser = *c->parser;

    Response response;
    response.status = parser.status;
    response.reason = std::move(parser.reason);
    response.headers = std::move(parser.headers);
    std::optional<GzipInflater> inflater;
    if (core->options.decompress && detail::take_gzip_coding(response.headers)) inflater.emplace();
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && !inflater && read_budget_counts(*length)) {
        // Not read while the large answers already read wait for their
        // consumer: meanwhile this one stays in the socket.
        auto leased = co_await lease_body(*length, c->deadline);
        if (leased.how == BudgetWait::Cancelled) co_return cancelled_error();
        if (leased.how == BudgetWait::TimedOut) {
          co_return std::unexpected(request_timed_out(*c));
        }
        response.lease = std::move(leased.lease);
      }
      BodyBuffer body(core->options.max_body_bytes);
      // The whole body in one allocation of its announced size: no regrowth,
      // no copy of what came before, no spare capacity held afterwards.
      if (length && !inflater) body.expect(*length);
      parser.body = &body;
      parser.inflater = inflater ? &*inflater : nullptr;
      Result<void> read = cancelled_error();
      {
        detail::Guard watch(*c, state, c->deadline, executor);
        if (!cancelled(state)) read = co_await detail::read_body_some(*c, true, watch);
      }
      parser.body = nullptr;
      parser.inflater = nullptr;
      if (!read) co_return std::unexpected(std::move(read.error()));
      response.body = body.take();
    }
    if (inflater) {
      if (auto r = inflater->finish(); !r) co_return std::unexpected(std::move(r.error()));
    }
    core->finish(std::move(c), response.status);
    co_return response;
  } catch (...) {
    co_return std::unexpected(detail::error_from_exception(std::current_exception()));
  }
}

asio::awaitable<Result<ResponseStream>> HttpPool::open(const Request& request) const {
  try {
    auto core = core_;
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return cancelled_error();
    auto started = co_await core->start(request, false);
    if (!started) co_return std::unexpected(std::move(started.error()));

    auto s = std::make_unique<StreamState>();
    s->core = core;
    s->connection = std::move(*started);
    auto& parser = *s->connection->parser;
    s->status = parser.status;
    s->reason = std::move(parser.reason);
    s->headers = std::move(parser.headers);
    if (core->options.decompress && detail::take_gzip_coding(s->headers)) s->inflater.emplace();
    if (parser.is_done()) {
      // No body at all: the connection can go back before anyone reads.
      s->core->finish(std::move(s->connection), s->status);
      s->done = true;
    }
    co_return ResponseStream(std::move(s));
  } catch (...) {
    co_return std::unexpected(detail::error_from_exception(std::current_exception()));
  }
}

// ---- ResponseStream ----

ResponseStream::ResponseStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() {
  if (state_ && state_->connection) PoolCore::discard(std::move(state_->connection));
}

unsigned ResponseStream::status() const noexcept { return state_ ? state_->status : 0; }
std::string_view ResponseStream::reason() const noexcept { return state_ ? std::string_view(state_->reason) : ""; }
const Headers& ResponseStream::headers() const noexcept {
  static const Headers empty;
  return state_ ? state_->headers : empty;
}
bool ResponseStream::done() const noexcept { return !state_ || state_->done; }

asio::awaitable<Result<std::string_view>> ResponseStream::next() {
  try {
    if (!state_) co_return fail(ErrorKind::Internal, "response stream was moved from");
    StreamState& s = *state_;
    auto state = co_await asio::this_coro::cancellation_state;
    auto executor = co_await asio::this_coro::executor;
    s.piece.clear();
    for (;;) {
      if (s.inflater) {
        std::string_view pending = std::string_view(s.raw).substr(s.raw_used);
        auto n = s.inflater->inflate_some(pending, s.piece, detail::kMaxPiece);
        s.raw_used = s.raw.size() - pending.size();
        if (!n) {
          s.connection.reset();
          co_return std::unexpected(std::move(n.error()));
        }
        if (*n > 0) co_return std::string_view(s.piece);
        s.raw.clear();
        s.raw_used = 0;
      }
      if (s.done) co_return std::string_view();
      if (!s.connection) co_return fail(ErrorKind::Io, "response stream ended by an earlier failure");
      Connection& c = *s.connection;
      if (c.parser->is_done()) {
        if (s.inflater) {
          if (auto r = s.inflater->finish(); !r) {
            s.connection.reset();
            co_return std::unexpected(std::move(r.error()));
          }
        }
        s.core->finish(std::move(s.connection), s.status);
        s.done = true;
        co_return std::string_view();
      }
      c.parser->stream_out = s.inflater ? &s.raw : &s.piece;
      Result<void> read;
      {
        detail::Guard watch(c, state, c.deadline, executor);
        if (cancelled(state)) {
          s.connection.reset();
          co_return cancelled_error();
        }
        read = co_await detail::read_body_some(c, false, watch);
      }
      c.parser->stream_out = nullptr;
      if (!read) {
        s.connection.reset();
        co_return std::unexpected(std::move(read.error()));
      }
      if (!s.inflater && !s.piece.empty()) co_return std::string_view(s.piece);
    }
  } catch (...) {
    if (state_) state_->connection.reset();
    co_return std::unexpected(detail::error_from_exception(std::current_exception()));
  }
}

asio::awaitable<Result<std::string>> ResponseStream::read_rest() {
  try {
    if (!state_) co_return fail(ErrorKind::Internal, "response stream was moved from");
    auto state = co_await asio::this_coro::cancellation_state;
    BodyBuffer out(state_->core->options.max_body_bytes);
    for (;;) {
      if (cancelled(state)) {
        state_->connection.reset();
        co_return cancelled_error();
      }
      auto piece = co_await next();
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (piece->empty()) co_return out.take();
      if (auto added = out.append(*piece); !added) {
        state_->connection.reset();
        co_return std::unexpected(std::move(added.error()));
      }
    }
  } catch (...) {
    if (state_) state_->connection.reset();
    co_return std::unexpected(detail::error_from_exception(std::current_exception()));
  }
}

}  // namespace marlune::net
