#include "websocket/client.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/io.hpp"
#include "codec/msgpack.hpp"
#include "net/fork.hpp"
#include "net/runtime.hpp"
#include "websocket/shared.hpp"

namespace marlune::websocket {

namespace asio = boost::asio;
using detail::Shared;

namespace {

constexpr std::string_view kHello = R"({"payload":{"formats":["msgpack","json"]},"type":"Hello"})";
constexpr auto kWelcomeWait = std::chrono::seconds(2);

Error net_error(const net::Error& e) { return Error::websocket(e.message); }
Error response_channel_closed() { return Error::websocket("Response channel closed"); }

// ---- one connection ----

// The first frame of a connection answers the Hello. It goes to the connect
// routine while that still waits for it (2 s); later, the dispatcher routes
// it like any other frame.
struct Welcome {
  std::atomic<bool> claimed{false};
  net::OneShotSender<net::WsFrame> sender;
  net::OneShotReceiver<net::WsFrame> receiver;
};

struct Link {
  std::shared_ptr<net::WsConnection> connection;
  std::uint64_t generation = 0;
  std::atomic<bool> ended{false};  // set before the close path takes the write-half lock
  std::shared_ptr<Welcome> welcome;
};

bool welcome_accepts_msgpack(const net::WsFrame& frame) {
  if (frame.binary && !codec::valid_utf8(frame.data)) return false;
  auto value = json::parse(frame.data);
  if (!value || !value->is_object()) return false;
  const json::Value* type = value->as_object().find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "Welcome") return false;
  const json::Value* payload = value->as_object().find("payload");
  if (payload == nullptr || !payload->is_object()) return false;
  const json::Value* format = payload->as_object().find("format");
  return format != nullptr && format->is_string() && format->as_string() == "msgpack";
}

asio::awaitable<bool> wait_welcome(std::shared_ptr<Welcome> welcome) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kWelcomeWait);
  auto first = co_await (welcome->receiver.receive() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    auto& frame = std::get<0>(first);
    co_return frame && welcome_accepts_msgpack(*frame);
  }
  // Timed out. If the dispatcher claimed the frame meanwhile, it is on its way.
  if (!welcome->claimed.exchange(true)) co_return false;
  auto frame = co_await welcome->receiver.receive();
  co_return frame && welcome_accepts_msgpack(*frame);
}

void deliver_frame(Shared& shared, const net::WsFrame& frame, std::uint64_t generation,
                   std::optional<ChatDelivery>& out) {
  if (!frame.binary && frame.data.empty()) return;
  auto message = frame.binary ? read_msgpack(frame.data) : read_json(frame.data);
  std::lock_guard lock(shared.state_mutex);
  out = message ? route(shared.state, std::move(*message), generation)
                : route_unreadable(shared.state, message.error());
}

// The connection's only reader. When its stream ends it gives up its own
// connection and fails what was sent on it, and nothing else.
asio::awaitable<void> dispatch(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link) {
  auto welcome = std::move(link->welcome);
  for (;;) {
    auto frame = co_await link->connection->read();
    if (!frame) break;
    if (welcome) {
      auto w = std::move(welcome);
      if (!w->claimed.exchange(true)) {
        w->sender.send(std::move(*frame));
        continue;
      }
    }
    std::optional<ChatDelivery> delivery;
    deliver_frame(*shared, *frame, link->generation, delivery);
    // A full chat channel holds up reading until its receiver takes an event
    // or goes away; a gone receiver loses the event.
    if (delivery) (void)co_await delivery->sender.send(std::move(delivery->event));
  }
  welcome.reset();  // a connect routine still waiting hears of the end at once

  link->ended.store(true);
  if (auto sink = co_await shared->sink_lock.lock(); sink) {
    if (shared->sink && shared->sink_generation == link->generation) {
      shared->sink.reset();
      if (auto connected = co_await shared->connected_lock.lock(); connected) shared->connected = false;
    }
  }
  Released released;
  {
    std::lock_guard lock(shared->state_mutex);
    released = release_generation(shared->state, link->generation);
  }
  for (auto& waiter : released.waiters) waiter.send(connection_closed_answer());
  released.waiters.clear();
  released.tokens.clear();
  for (auto& stream : released.chat_streams) {
    auto event = chat::error_event("Connection closed");
    (void)co_await stream.send(std::move(event));
  }
}

Result<net::WsTarget> ws_target(const net::Url& url, const std::string& token, std::chrono::milliseconds timeout) {
  net::WsTarget t;
  t.open_timeout = timeout;
  if (url.scheme() == "ws") {
    t.tls = false;
  } else if (url.scheme() == "wss") {
    t.tls = true;
  } else {
    return error::fail(Error::websocket("URL scheme is not ws or wss: " + std::string(url.scheme())));
  }
  t.host = std::string(url.hostname());
  if (t.host.empty()) t.host = "localhost";
  t.host_header = url.host().empty() ? std::string("localhost") : std::string(url.host());
  t.port = url.port().value_or(t.tls ? 443 : 80);
  // A path that does not name the endpoint is replaced by it; the query stays.
  std::string path(url.path());
  if (path.find("/api/ws") == std::string::npos) path = "/api/ws";
  t.target = path;
  if (url.query()) t.target += "?" + *url.query();
  t.headers.emplace_back("Authorization", "Bearer " + token);
  return t;
}

// ---- frames ----

struct Encoded {
  std::string data;
  bool binary = false;
};

template <class Write>
Result<Encoded> encode(const Shared& shared, Write&& write) {
  Encoded frame;
  frame.binary = shared.use_msgpack.load(std::memory_order_relaxed);
  frame.data.reserve(128);
  if (auto r = write(frame.data, frame.binary); !r) return error::fail(std::move(r.error()));
  return frame;
}

Result<Encoded> encode_request(const Shared& shared, const WebSocketRequest& request) {
  return encode(shared, [&](std::string& out, bool msgpack) -> Result<void> {
    if (!msgpack) {
      write_json(out, request);
      return {};
    }
    if (auto r = write_msgpack(out, request); !r)
      return error::fail(Error::websocket("msgpack encode failed: " + r.error().to_string()));
    return {};
  });
}

Result<Encoded> encode_value(const Shared& shared, const json::Value& message) {
  return encode(shared, [&](std::string& out, bool msgpack) -> Result<void> {
    if (!msgpack) {
      codec::write_json(out, message);
      return {};
    }
    if (auto r = codec::write_msgpack(out, message, codec::MsgpackLayout::Named); !r)
      return error::fail(Error::websocket("msgpack encode failed: " + r.error().to_string()));
    return {};
  });
}

// Writes one frame on the current connection and stamps the registration
// with that connection's number first, under the same lock, so that the
// connection's end (which takes this lock before it looks at the routing
// state) is sure to see the stamp.
Task<Unit> send_frame(std::shared_ptr<Shared> shared, Encoded frame, StampPtr stamp) {
  auto sink = co_await shared->sink_lock.lock();
  if (!sink) co_return error::fail(net_error(sink.error()));
  if (!shared->sink) co_return error::fail(Error::websocket("Not connected"));
  auto connection = shared->sink;
  const auto generation = shared->sink_generation;
  if (stamp) stamp->generation.store(generation, std::memory_order_release);
  auto written = co_await connection->write(std::move(frame.data), frame.binary);
  if (written) co_return Unit{};
  if (shared->sink_generation == generation) {
    shared->sink.reset();
    if (auto connected = co_await shared->connected_lock.lock(); connected) shared->connected = false;
  }
  co_return error::fail(Error::websocket("Send failed: " + written.error().message));
}

// Until its frame is out, a registration belongs to no connection; a caller
// that gives up before then takes it back, since no answer can come for it.
// After, a pending request stays behind, abandoned, to consume its answer.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Shared> shared, std::string id, StampPtr stamp)
      : shared_(std::move(shared)), id_(std::move(id)), stamp_(std::move(stamp)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (!armed_) return;
    std::lock_guard lock(shared_->state_mutex);
    auto it = shared_->state.pending_requests.find(id_);
    if (it == shared_->state.pending_requests.end() || it->second.stamp != stamp_) return;
    if (generation_of(stamp_) == 0) shared_->state.pending_requests.erase(it);
    else it->second.abandoned = true;
  }
  void disarm() { armed_ = false; }
  // The frame never went out: nothing will answer.
  void remove() {
    armed_ = false;
    std::lock_guard lock(shared_->state_mutex);
    auto it = shared_->state.pending_requests.find(id_);
    if (it != shared_->state.pending_requests.end() && it->second.stamp == stamp_)
      shared_->state.pending_requests.erase(it);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string id_;
  StampPtr stamp_;
  bool armed_ = true;
};

Task<WebSocketResponse> wait_answer(std::shared_ptr<Shared> shared, std::string id, Result<Encoded> frame,
                                    StampPtr stamp) {
  if (!frame) co_return error::fail(std::move(frame.error()));
  auto [sender, receiver] = net::oneshot<Answer>();
  {
    std::lock_guard lock(shared->state_mutex);
    // A waiter registered under the same id before is dropped: it hears
    // "Response channel closed".
    shared->state.pending_requests.insert_or_assign(id, PendingRequest{std::move(sender), stamp, false});
  }
  PendingGuard guard(shared, id, stamp);
  auto sent = co_await send_frame(shared, std::move(*frame), stamp);
  if (!sent) {
    guard.remove();
    co_return error::fail(std::move(sent.error()));
  }
  auto answer = co_await receiver.receive();
  if (!answer) {
    if (answer.error().cancelled()) co_return error::fail(net_error(answer.error()));  // the guard abandons it
    guard.disarm();
    co_return error::fail(response_channel_closed());
  }
  guard.disarm();
  co_return std::move(*answer);
}

// Interprets the answer to a request: a Success is the result, an Error
// becomes the API error, anything else is `unexpected`.
Result<response::Success> success_of(Result<WebSocketResponse> answer, std::string_view unexpected) {
  if (!answer) return error::fail(std::move(answer.error()));
  if (auto* s = std::get_if<response::Success>(&*answer)) return std::move(*s);
  if (auto* e = std::get_if<response::Error>(&*answer)) return error::fail(Error::api(e->code, e->message));
  return error::fail(Error::websocket(std::string(unexpected)));
}

// Removes a registration (a subscription or a chat stream) unless kept.
template <class Remove>
class Registration {
 public:
  explicit Registration(Remove remove) : remove_(std::move(remove)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (armed_) remove_();
  }
  void keep() { armed_ = false; }

 private:
  Remove remove_;
  bool armed_ = true;
};

// Calls answered without a message id: one at a time per shared state, in a
// slot that empties only when its answer comes or its connection ends.
enum class KeylessSlot { Anonymous, RawCompletion };

// Waits for the turn and puts it in `turn`, where whoever looks afterwards
// finds it, also when the wait was given up just as it came.
asio::awaitable<net::Result<void>> take_turn(net::Channel<std::monostate> gate, std::shared_ptr<KeylessToken> turn) {
  auto token = co_await gate.receive();
  if (!token) co_return std::unexpected(std::move(token.error()));
  *turn = KeylessToken(std::move(gate));
  co_return net::Result<void>{};
}

// The turn, within `timeout`; the wait also ends when the caller is
// cancelled. A turn that comes just as the time runs out is taken.
Task<KeylessToken> wait_turn(const Shared& shared, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto turn = std::make_shared<KeylessToken>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (take_turn(shared.keyless_gate, turn) || timer.async_wait(asio::use_awaitable));
  if (*turn) co_return std::move(*turn);
  if (first.index() == 1) co_return error::fail(Error::websocket(std::string(kKeylessStillOut)));
  co_return error::fail(net_error(std::get<0>(first).error()));
}

Task<WebSocketResponse> keyless_call(std::shared_ptr<Shared> shared, KeylessSlot which, WebSocketRequest request,
                                     std::chrono::milliseconds timeout) {
  auto turn = co_await wait_turn(*shared, timeout);
  if (!turn) co_return error::fail(std::move(turn.error()));
  KeylessToken held = std::move(*turn);
  auto frame = encode_request(*shared, request);
  if (!frame) co_return error::fail(std::move(frame.error()));  // `held` gives the token back
  auto [sender, receiver] = net::oneshot<Answer>();
  auto stamp = new_stamp();
  auto slot_of = [which](DispatchState& s) -> std::optional<KeylessWaiter>& {
    return which == KeylessSlot::Anonymous ? s.anonymous_waiter : s.keyless;
  };
  {
    std::lock_guard lock(shared->state_mutex);
    slot_of(shared->state) = KeylessWaiter{std::move(sender), stamp, std::move(held)};
  }
  // Taken back only while the frame has not gone out; once it has, the slot
  // waits for its answer even if this caller gives up.
  Registration unsent([&shared, stamp, slot_of] {
    std::lock_guard lock(shared->state_mutex);
    auto& slot = slot_of(shared->state);
    if (slot && slot->stamp == stamp && generation_of(stamp) == 0) slot.reset();
  });
  auto sent = co_await send_frame(shared, std::move(*frame), stamp);
  if (!sent) {
    std::lock_guard lock(shared->state_mutex);
    auto& slot = slot_of(shared->state);
    if (slot && slot->stamp == stamp) slot.reset();
    unsent.keep();
    co_return error::fail(std::move(sent.error()));
  }
  unsent.keep();
  auto answer = co_await receiver.receive();
  if (!answer) {
    if (answer.error().cancelled()) co_return error::fail(net_error(answer.error()));
    co_return error::fail(response_channel_closed());
  }
  co_return std::move(*answer);
}

}  // namespace

// ---- the state of this process ----

namespace detail {

Home::Home() : state_([] { return std::make_shared<Shared>(); }) {}

Home::~Home() {
  for (Attached* node = attached_.load(std::memory_order_acquire); node != nullptr;) {
    delete std::exchange(node, node->previous);
  }
}

std::shared_ptr<Shared> Home::current() {
  return state_.get([this] { return fresh_state(); });
}

std::shared_ptr<Shared> Home::fresh_state() const {
  auto shared = std::make_shared<Shared>();
  if (const Attached* last = attached_.load(std::memory_order_acquire)) shared->state.schema_cache_slot = last->cache;
  return shared;
}

void Home::remember_schema_cache(std::shared_ptr<schema_cache::SchemaCache> cache) {
  auto* node = new Attached{std::move(cache)};
  node->previous = attached_.exchange(node, std::memory_order_acq_rel);
}

}  // namespace detail

// ---- handle ----
//
// Each operation's body is a coroutine that owns a clone of the handle (its
// first parameter), so an awaitable made from a temporary handle stays valid.

WebSocketClient::WebSocketClient(net::Url url, std::string token, std::chrono::milliseconds timeout)
    : url_(std::move(url)), token_(std::move(token)), timeout_(timeout), home_(std::make_shared<detail::Home>()) {}

std::shared_ptr<Shared> WebSocketClient::shared() const { return home_->current(); }

Result<WebSocketClient> WebSocketClient::create(std::string_view ws_url, std::string token,
                                                std::chrono::milliseconds timeout) {
  auto url = net::Url::parse(ws_url);
  if (!url) return error::fail(Error::invalid_url(url.error().message));
  return WebSocketClient(std::move(*url), std::move(token), timeout);
}

std::string WebSocketClient::gen_message_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "msg-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

void WebSocketClient::attach_schema_cache(std::shared_ptr<schema_cache::SchemaCache> cache) const {
  home_->remember_schema_cache(cache);
  auto shared = home_->current();
  std::lock_guard lock(shared->state_mutex);
  shared->state.schema_cache_slot = std::move(cache);
}

bool WebSocketClient::uses_msgpack() const { return shared()->use_msgpack.load(std::memory_order_relaxed); }

Task<bool> WebSocketClient::is_connected() const {
  return [](WebSocketClient self) -> Task<bool> {
    auto shared = self.shared();
    auto sink = co_await shared->sink_lock.lock();
    if (!sink) co_return error::fail(net_error(sink.error()));
    auto connected = co_await shared->connected_lock.lock();
    if (!connected) co_return error::fail(net_error(connected.error()));
    co_return shared->sink != nullptr && shared->connected;
  }(*this);
}

Task<Unit> WebSocketClient::ensure_connected() const {
  return [](WebSocketClient self) -> Task<Unit> {
    auto shared = self.shared();
    auto up = co_await self.is_connected();
    if (!up) co_return error::fail(std::move(up.error()));
    if (*up) co_return Unit{};

    auto turn = co_await shared->connect_lock.lock();
    if (!turn) co_return error::fail(net_error(turn.error()));
    up = co_await self.is_connected();  // another caller may have connected meanwhile
    if (!up) co_return error::fail(std::move(up.error()));
    if (*up) co_return Unit{};

    if (auto sink = co_await shared->sink_lock.lock(); sink) shared->sink.reset();
    if (auto connected = co_await shared->connected_lock.lock(); connected) shared->connected = false;

    auto target = ws_target(self.url_, self.token_, self.timeout_);
    if (!target) co_return error::fail(std::move(target.error()));
    auto connection = co_await net::WsConnection::connect(std::move(*target));
    if (!connection) co_return error::fail(net_error(connection.error()));

    // A Hello that cannot be sent leaves JSON in force; the broken connection
    // then ends through its dispatcher.
    std::string hello(kHello);
    const auto hello_written = co_await (*connection)->write(std::move(hello), false);
    const bool hello_sent = hello_written.has_value();
    auto link = std::make_shared<Link>();
    link->connection = *connection;
    link->generation = shared->last_generation.fetch_add(1) + 1;
    auto welcome = std::make_shared<Welcome>();
    std::tie(welcome->sender, welcome->receiver) = net::oneshot<net::WsFrame>();
    if (hello_sent) link->welcome = welcome;
    else welcome->claimed.store(true);
    net::spawn((*connection)->beside(), dispatch(shared, link), [](net::Result<void>) {});
    const bool msgpack = hello_sent && co_await wait_welcome(welcome);

    shared->use_msgpack.store(msgpack, std::memory_order_relaxed);
    auto sink = co_await shared->sink_lock.lock();
    if (!sink) co_return error::fail(net_error(sink.error()));
    // A connection whose stream already ended is not published: the next
    // operation finds no write half and connects anew.
    if (link->ended.load()) co_return Unit{};
    shared->sink = link->connection;
    shared->sink_generation = link->generation;
    auto connected = co_await shared->connected_lock.lock();
    if (!connected) co_return error::fail(net_error(connected.error()));
    shared->connected = true;
    co_return Unit{};
  }(*this);
}

Task<Unit> WebSocketClient::ws_send(const WebSocketRequest& request) const {
  return [](WebSocketClient self, WebSocketRequest request) -> Task<Unit> {
    auto shared = self.shared();
    auto frame = encode_request(*shared, request);
    if (!frame) co_return error::fail(std::move(frame.error()));
    co_return co_await send_frame(shared, std::move(*frame), nullptr);
  }(*this, request);
}

Task<Unit> WebSocketClient::ws_send_value(const json::Value& message) const {
  return [](WebSocketClient self, json::Value message) -> Task<Unit> {
    auto shared = self.shared();
    auto frame = encode_value(*shared, message);
    if (!frame) co_return error::fail(std::move(frame.error()));
    co_return co_await send_frame(shared, std::move(*frame), nullptr);
  }(*this, message);
}

Task<WebSocketResponse> WebSocketClient::send_and_wait(std::string message_id, const WebSocketRequest& request) const {
  return [](WebSocketClient self, std::string message_id, WebSocketRequest request) -> Task<WebSocketResponse> {
    auto shared = self.shared();
    auto frame = encode_request(*shared, request);
    auto stamp = new_stamp();
    co_return co_await wait_answer(shared, std::move(message_id), std::move(frame), std::move(stamp));
  }(*this, std::move(message_id), request);
}

Task<WebSocketResponse> WebSocketClient::send_value_and_wait(std::string message_id, const json::Value& message) const {
  return [](WebSocketClient self, std::string message_id, json::Value message) -> Task<WebSocketResponse> {
    auto shared = self.shared();
    auto frame = encode_value(*shared, message);
    auto stamp = new_stamp();
    co_return co_await wait_answer(shared, std::move(message_id), std::move(frame), std::move(stamp));
  }(*this, std::move(message_id), message);
}

Task<json::Value> WebSocketClient::send_crud(std::string_view request_type, json::Object payload) const {
  return [](WebSocketClient self, std::string request_type, json::Object payload) -> Task<json::Value> {
    const std::string type(request_type);
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    auto id = gen_message_id();
    json::Object message;
    message.insert("messageId", json::Value(id));
    message.insert("payload", json::Value(std::move(payload)));
    message.insert("type", json::Value(type));
    const json::Value value(std::move(message));
    auto answer = co_await self.send_value_and_wait(id, value);
    auto success = success_of(std::move(answer), "Unexpected response type");
    if (!success) co_return error::fail(std::move(success.error()));
    co_return std::move(success->payload.data);
  }(*this, std::string(request_type), std::move(payload));
}

Task<std::vector<types::Record>> WebSocketClient::find_all(std::string collection) const {
  return [](WebSocketClient self, std::string collection) -> Task<std::vector<types::Record>> {
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    auto id = gen_message_id();
    WebSocketRequest request = request::FindAll{id, FindAllPayload{std::move(collection)}};
    auto answer = co_await self.send_and_wait(id, request);
    auto success = success_of(std::move(answer), "Unexpected response type");
    if (!success) co_return error::fail(std::move(success.error()));
    std::vector<types::Record> records;
    const json::Value& data = success->payload.data;
    if (!data.is_array()) co_return records;
    for (const auto& element : data.as_array()) {
      // Elements that are no readable record are skipped, not an error.
      if (auto record = codec::from_value<types::Record>(element)) records.push_back(std::move(*record));
    }
    co_return records;
  }(*this, std::move(collection));
}

Task<SubscriptionReceiver> WebSocketClient::subscribe(std::string collection, std::optional<std::string> filter_field, std::optional<std::string> filter_value) const {
  return [](WebSocketClient self, std::string collection, std::optional<std::string> filter_field, std::optional<std::string> filter_value) -> Task<SubscriptionReceiver> {
    auto shared = self.shared();
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    auto id = gen_message_id();
    WebSocketRequest request =
        request::Subscribe{id, SubscribePayload{collection, std::move(filter_field), std::move(filter_value)}};
    auto [sender, receiver] = stream_channel<notifications::MutationNotificationPayload>(kSubscriptionCapacity);
    // One stamp for the request and the subscription: both belong to the
    // connection the request goes out on.
    auto stamp = new_stamp();
    {
      std::lock_guard lock(shared->state_mutex);
      shared->state.subscriptions.push_back(Subscription{collection, sender, stamp});
    }
    // Registered before the request goes out, so that notifications right
    // behind the Success answer are kept; any other outcome takes it back.
    Registration registered([&shared, stamp] {
      std::lock_guard lock(shared->state_mutex);
      std::erase_if(shared->state.subscriptions, [&](const Subscription& s) { return s.stamp == stamp; });
    });
    sender = {};
    auto frame = encode_request(*shared, request);
    auto answer = co_await wait_answer(shared, id, std::move(frame), stamp);
    auto success = success_of(std::move(answer), "Unexpected response to subscribe");
    if (!success) co_return error::fail(std::move(success.error()));
    registered.keep();
    co_return receiver;
  }(*this, std::move(collection), std::move(filter_field), std::move(filter_value));
}

Task<Unit> WebSocketClient::unsubscribe(std::string collection) const {
  return [](WebSocketClient self, std::string collection) -> Task<Unit> {
    auto shared = self.shared();
    {
      std::lock_guard lock(shared->state_mutex);
      std::erase_if(shared->state.subscriptions, [&](const Subscription& s) { return s.collection == collection; });
    }
    auto id = gen_message_id();
    auto frame = encode_request(*shared, request::Unsubscribe{id, UnsubscribePayload{collection}});
    if (!frame) co_return Unit{};
    // Its answer is nobody's: registered as abandoned, it is consumed under its
    // own id and can never complete another caller.
    auto stamp = new_stamp();
    {
      std::lock_guard lock(shared->state_mutex);
      shared->state.pending_requests.insert_or_assign(id, PendingRequest{AnswerSender{}, stamp, true});
    }
    PendingGuard guard(shared, id, stamp);
    if (auto sent = co_await send_frame(shared, std::move(*frame), stamp); !sent) guard.remove();
    else guard.disarm();
    co_return Unit{};
  }(*this, std::move(collection));
}

Task<ChatStreamReceiver> WebSocketClient::chat_send_with_tools(std::string chat_id, std::string message, ChatSendOptions options) const {
  return [](WebSocketClient self, std::string chat_id, std::string message, ChatSendOptions options) -> Task<ChatStreamReceiver> {
    auto shared = self.shared();
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    WebSocketRequest request = request::ChatSend{ChatSendPayload{
        chat_id, std::move(message), std::nullopt, std::move(options.client_tools), options.max_iterations,
        std::move(options.confirm_tools), std::move(options.exclude_tools)}};
    auto frame = encode_request(*shared, request);
    if (!frame) co_return error::fail(std::move(frame.error()));
    auto [sender, receiver] = stream_channel<chat::ChatStreamEvent>(kChatStreamCapacity);
    auto stamp = new_stamp();
    {
      std::lock_guard lock(shared->state_mutex);
      // An older stream of the same chat is let go: its receiver drains and ends.
      shared->state.chat_streams.insert_or_assign(chat_id, ChatStream{sender, stamp});
    }
    sender = {};
    Registration registered([&shared, &chat_id, stamp] {
      std::lock_guard lock(shared->state_mutex);
      auto it = shared->state.chat_streams.find(chat_id);
      if (it != shared->state.chat_streams.end() && it->second.stamp == stamp) shared->state.chat_streams.erase(it);
    });
    auto sent = co_await send_frame(shared, std::move(*frame), stamp);
    if (!sent) co_return error::fail(std::move(sent.error()));
    registered.keep();
    co_return receiver;
  }(*this, std::move(chat_id), std::move(message), std::move(options));
}

Task<Unit> WebSocketClient::register_client_tools(std::string chat_id, std::vector<ClientToolDefinition> tools) const {
  return [](WebSocketClient self, std::string chat_id, std::vector<ClientToolDefinition> tools) -> Task<Unit> {
    auto shared = self.shared();
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    WebSocketRequest request = request::RegisterClientTools{RegisterClientToolsPayload{std::move(chat_id), std::move(tools)}};
    auto answer = co_await keyless_call(shared, KeylessSlot::Anonymous, std::move(request), self.timeout_);
    auto success = success_of(std::move(answer), "Unexpected response to register_client_tools");
    if (!success) co_return error::fail(std::move(success.error()));
    co_return Unit{};
  }(*this, std::move(chat_id), std::move(tools));
}

Task<Unit> WebSocketClient::send_tool_result(ToolResult result) const {
  return [](WebSocketClient self, ToolResult result) -> Task<Unit> {
    // Requests are built into locals before they are awaited on: GCC 12
    // destroys a temporary of a co_await's operand twice.
    WebSocketRequest request = request::ClientToolResult{ClientToolResultPayload{
        std::move(result.chat_id), std::move(result.call_id), result.success, std::move(result.result),
        std::move(result.error)}};
    co_return co_await self.ws_send(request);
  }(*this, std::move(result));
}

Task<Unit> WebSocketClient::cancel_chat(std::string chat_id) const {
  return [](WebSocketClient self, std::string chat_id) -> Task<Unit> {
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    WebSocketRequest request = request::CancelChat{CancelChatPayload{std::move(chat_id)}};
    co_return co_await self.ws_send(request);
  }(*this, std::move(chat_id));
}

Task<std::string> WebSocketClient::raw_completion(RawCompletionArgs args) const {
  return [](WebSocketClient self, RawCompletionArgs args) -> Task<std::string> {
    auto shared = self.shared();
    if (auto up = co_await self.ensure_connected(); !up) co_return error::fail(std::move(up.error()));
    (void)gen_message_id();  // ids are drawn per request, even one whose id is not on the wire
    WebSocketRequest request = request::RawComplete{std::move(args.system_prompt), std::move(args.message),
                                                    std::move(args.provider), std::move(args.model), args.max_tokens};
    auto answer = co_await keyless_call(shared, KeylessSlot::RawCompletion, std::move(request), self.timeout_);
    auto success = success_of(std::move(answer), "Unexpected response to RawComplete");
    if (!success) co_return error::fail(std::move(success.error()));
    const json::Value& data = success->payload.data;
    if (data.is_object()) {
      if (const json::Value* content = data.as_object().find("content"); content && content->is_string())
        co_return content->as_string();
    }
    co_return std::string();
  }(*this, std::move(args));
}

Task<Unit> WebSocketClient::close() const {
  return [](WebSocketClient self) -> Task<Unit> {
    auto shared = self.shared();
    Released released;
    {
      auto sink = co_await shared->sink_lock.lock();
      // Everything registered is taken before the closing handshake starts:
      // once it has, the connection's reader sees its end and would answer
      // the waiters "Connection closed" and end the chat streams with an
      // error event, as it does for a connection that ends by itself. While
      // the write half's lock is held, no frame goes out between the two.
      {
        std::lock_guard lock(shared->state_mutex);
        released = release_all(shared->state);
      }
      if (sink) {
        if (shared->sink) shared->sink->start_close();
        shared->sink.reset();
        if (auto connected = co_await shared->connected_lock.lock(); connected) shared->connected = false;
      }
    }
    // Dropping the senders tells every waiter "Response channel closed" (the
    // keyless ones included) and ends every stream and subscription.
    released.waiters.clear();
    co_return Unit{};
  }(*this);
}

}  // namespace marlune::websocket
