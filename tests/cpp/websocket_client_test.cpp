// The core WebSocket client end to end against a scripted WebSocket server on
// loopback: negotiation, both frame formats, one frame per message, large
// answers, the routing of answers, streams and notifications, and the faults
// (a dropped socket, a late or missing Welcome, fragmented frames, a slow
// subscriber, stale connections, abandoned and unanswered keyless calls,
// close(), fork()).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "net/websocket_limits.hpp"
#include "support/net_support.hpp"
#include "websocket/client.hpp"
#include "websocket/shared.hpp"

namespace marlune::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using net::testing::run;
using net::testing::start;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Frame {
  std::size_t connection = 0;
  bool binary = false;
  std::string data;
  std::size_t fragments = 1;  // the frames it came in, as read off the wire (Server::Read::Raw)

  // The frame's message as a JSON value, whichever its format.
  json::Value value() const {
    auto v = binary ? codec::from_msgpack<json::Value>(data) : json::parse(data);
    return v ? *v : json::Value();
  }
  std::string type() const {
    auto v = value();
    const json::Value* t = v.is_object() ? v.as_object().find("type") : nullptr;
    return t && t->is_string() ? t->as_string() : std::string();
  }
  std::string id() const {
    auto v = value();
    const json::Value* t = v.is_object() ? v.as_object().find("messageId") : nullptr;
    return t && t->is_string() ? t->as_string() : std::string();
  }
};

struct Out {
  std::string data;
  bool binary = false;
};

Out text(std::string data) { return {std::move(data), false}; }
Out packed(std::string_view json_text) {
  return {codec::to_msgpack(json::parse(json_text).value(), codec::MsgpackLayout::Named).value(), true};
}
std::string success(const std::string& id, const std::string& data) {
  return R"({"type":"Success","messageId":")" + id + R"(","payload":{"data":)" + data + "}}";
}

// A WebSocket server on its own thread and io_context. Each connection reads
// the Hello, answers it as `welcome` says, then hands every frame to
// `respond`, whose answers go back in order. Read::Raw reads the client's
// messages straight off the socket, so that each Frame tells how many frames
// it came in (Beast's reader joins them unseen); the connection then ends at
// the client's first control frame.
class Server {
 public:
  enum class Welcome { Msgpack, Json, None, Late, Binary };
  enum class Read { Beast, Raw };
  using Respond = std::function<std::vector<Out>(const Frame&)>;

  explicit Server(Welcome welcome = Welcome::Msgpack, bool fragment = false, Read read = Read::Beast)
      : welcome_(welcome), fragment_(fragment), read_(read),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    ioc_.stop();
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void on_frame(Respond respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
  }
  // Sends on the newest connection.
  void push(Out out) {
    asio::post(ioc_, [this, out = std::move(out)] {
      if (!connections_.empty()) enqueue(connections_.back(), out);
    });
  }
  // Closes connection n (1 for the first) without a closing handshake.
  void drop(std::size_t n) {
    asio::post(ioc_, [this, n] {
      if (n == 0 || n > connections_.size()) return;
      beast::error_code ignored;
      beast::get_lowest_layer(connections_[n - 1]->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(connections_[n - 1]->ws).socket().close(ignored);
    });
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Frame> frames_of(std::string_view type) const {
    std::vector<Frame> out;
    for (auto& f : frames())
      if (f.type() == type) out.push_back(f);
    return out;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  std::string last_target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::string last_authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

  // Polls until `done` holds; the bound only turns a hang into a failure.
  template <class F>
  bool eventually(F done) const {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : ws(std::move(s)) {}
    bws::stream<beast::tcp_stream> ws;
    std::deque<Out> queue;
    bool writing = false;
  };

  void enqueue(const std::shared_ptr<Connection>& c, Out out) {
    c->queue.push_back(std::move(out));
    if (!c->writing) asio::co_spawn(ioc_, drain(c), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Connection> c) {
    c->writing = true;
    while (!c->queue.empty()) {
      Out out = std::move(c->queue.front());
      c->queue.pop_front();
      c->ws.binary(out.binary);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(out.data), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    c->writing = false;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [rec, rn] = co_await beast::http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto c = std::make_shared<Connection>(std::move(socket));
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = ++accepted_;
      target_ = std::string(request.target());
      authorization_ = std::string(request[beast::http::field::authorization]);
    }
    if (fragment_) {
      c->ws.auto_fragment(true);
      c->ws.write_buffer_bytes(8);
    }
    auto [aec] = co_await c->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    connections_.push_back(c);
    for (bool hello = true;; hello = false) {
      std::optional<Frame> read;
      if (read_ == Read::Raw) read = co_await read_raw(beast::get_lowest_layer(c->ws), number);
      else read = co_await read_message(c->ws, number);
      if (!read) co_return;
      Frame frame = std::move(*read);
      if (hello) {
        {
          std::lock_guard lock(mutex_);
          hellos_.push_back(frame.data);
        }
        co_await welcome(c);
        continue;
      }
      Respond respond;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        respond = respond_;
      }
      if (respond)
        for (auto& out : respond(frame)) enqueue(c, std::move(out));
    }
  }

  static asio::awaitable<std::optional<Frame>> read_message(bws::stream<beast::tcp_stream>& ws, std::size_t number) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Frame{number, ws.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  // One message frame by frame (RFC 6455, 5.2): every client frame is masked.
  static asio::awaitable<std::optional<Frame>> read_raw(beast::tcp_stream& socket, std::size_t number) {
    auto read = [&socket](void* to, std::size_t n) -> asio::awaitable<bool> {
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(to, n), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    Frame frame{number, false, {}, 0};
    for (;;) {
      unsigned char head[2], extended[8], mask[4];
      if (!co_await read(head, 2)) co_return std::nullopt;
      std::uint64_t length = head[1] & 0x7f;
      const std::size_t width = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (width != 0) {
        if (!co_await read(extended, width)) co_return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < width; ++i) length = length << 8 | extended[i];
      }
      if (!co_await read(mask, 4)) co_return std::nullopt;
      std::string payload(length, '\0');
      if (length != 0 && !co_await read(payload.data(), length)) co_return std::nullopt;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      const int opcode = head[0] & 0x0f;
      if (opcode >= 0x8) co_return std::nullopt;
      if (opcode != 0) frame.binary = opcode == 0x2;
      frame.data += payload;
      ++frame.fragments;
      if (head[0] & 0x80) co_return frame;
    }
  }

  asio::awaitable<void> welcome(std::shared_ptr<Connection> c) {
    const std::string msgpack = R"({"type":"Welcome","payload":{"format":"msgpack"}})";
    switch (welcome_) {
      case Welcome::Msgpack: enqueue(c, text(msgpack)); break;
      case Welcome::Json: enqueue(c, text(R"({"type":"Welcome","payload":{"format":"json"}})")); break;
      case Welcome::Binary: enqueue(c, Out{msgpack, true}); break;
      case Welcome::None: break;
      case Welcome::Late: {
        asio::steady_timer later(ioc_, 2500ms);
        co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
        enqueue(c, text(msgpack));
        break;
      }
    }
  }

  Welcome welcome_;
  bool fragment_;
  Read read_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<Connection>> connections_;  // on the server thread only

  mutable std::mutex mutex_;
  Respond respond_;
  std::vector<Frame> frames_;
  std::vector<std::string> hellos_;
  std::size_t accepted_ = 0;
  std::string target_;
  std::string authorization_;
};

// Answers every keyed request with its own id and the request's payload as data.
Server::Respond echo_keyed(bool binary) {
  return [binary](const Frame& f) -> std::vector<Out> {
    if (f.id().empty()) return {};
    const auto message = f.value();
    const json::Value* payload = message.is_object() ? message.as_object().find("payload") : nullptr;
    auto answer = success(f.id(), payload ? json::to_string(*payload) : "null");
    return {binary ? packed(answer) : text(answer)};
  };
}

WebSocketClient client_for(const Server& server, std::string path = "") {
  return WebSocketClient::create(server.url() + path, "tok").value();
}

template <class T>
T value_of(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : T{};
}

// Runs one operation to its end; a failure of the run time itself fails the test.
template <class T>
Result<T> call(boost::asio::awaitable<Result<T>> body) {
  auto r = run(std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? std::move(*r) : Result<T>(error::fail(Error::websocket("the run time failed")));
}

// An operation started now and awaited later (or cancelled).
template <class T>
struct Pending {
  net::testing::Started<Result<T>> started;
  // The outcome; a call still running after a few seconds fails the test
  // (and is cancelled) instead of hanging it.
  Result<T> get() {
    if (started.result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call never finished";
      started.handle.cancel();
    }
    auto r = started.get();
    if (!r) return error::fail(Error::websocket("cancelled: " + r.error().message));
    return std::move(*r);
  }
  void cancel() { started.handle.cancel(); }
};
template <class T>
Pending<T> begin(boost::asio::awaitable<Result<T>> body) {
  return {start(std::move(body))};
}

// The next value of a receiver; none once its stream has ended.
template <class T>
std::optional<T> next(const StreamReceiver<T>& receiver) {
  auto r = net::testing::run_bounded(receiver.receive());
  EXPECT_TRUE(r.has_value()) << "no value and no end of the stream";
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

json::Object find_by_id_payload(std::string id) {
  json::Object payload;
  payload.insert("collection", json::Value("people"));
  payload.insert("id", json::Value(std::move(id)));
  return payload;
}

TEST(WebSocketClient, NegotiatesTheFormatAndRunsRequestsInIt) {
  for (auto mode : {Server::Welcome::Msgpack, Server::Welcome::Json, Server::Welcome::Binary}) {
    const bool msgpack = mode != Server::Welcome::Json;
    SCOPED_TRACE(msgpack ? "msgpack" : "json");
    Server server(mode);
    server.on_frame(echo_keyed(msgpack));
    auto client = client_for(server, "/other?x=1");
    auto data = value_of(call(client.send_crud("FindById", find_by_id_payload("7"))));
    EXPECT_EQ(json::to_string(data), R"({"collection":"people","id":"7"})");
    EXPECT_EQ(client.uses_msgpack(), msgpack);
    EXPECT_EQ(server.hellos(), std::vector<std::string>{R"({"payload":{"formats":["msgpack","json"]},"type":"Hello"})"});
    EXPECT_EQ(server.last_target(), "/api/ws?x=1");
    EXPECT_EQ(server.last_authorization(), "Bearer tok");
    auto frames = server.frames_of("FindById");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].binary, msgpack);
    if (!msgpack) {
      EXPECT_TRUE(frames[0].data.starts_with(R"({"messageId":"msg-)")) << frames[0].data;
    }

    auto records = value_of(call(client.find_all("people")));
    EXPECT_TRUE(records.empty());  // data is an object, not an array
    // A second operation on a connected client opens nothing and sends no Hello.
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(WebSocketClient, APathWithoutTheEndpointBecomesItAndTheQueryStays) {
  const struct {
    std::string path, target;
  } cases[] = {{"", "/api/ws"}, {"/other?x=1", "/api/ws?x=1"}, {"/prefix/api/ws", "/prefix/api/ws"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Server server(Server::Welcome::Json);
    server.on_frame(echo_keyed(false));
    auto client = client_for(server, c.path);
    value_of(call(client.send_crud("Query", {})));
    EXPECT_EQ(server.last_target(), c.target);
  }
}

TEST(WebSocketClient, ALateOrMissingWelcomeLeavesJsonInForce) {
  for (auto mode : {Server::Welcome::None, Server::Welcome::Late}) {
    Server server(mode);
    server.on_frame(echo_keyed(false));
    auto client = client_for(server);
    EXPECT_EQ(json::to_string(value_of(call(client.send_crud("Query", {})))), "{}");
    EXPECT_FALSE(client.uses_msgpack());
    EXPECT_FALSE(server.frames_of("Query").at(0).binary);
  }
}

TEST(WebSocketClient, ReassemblesFramesSplitIntoFragments) {
  Server server(Server::Welcome::Json, /*fragment=*/true);
  const std::string big(20000, 'x');
  server.on_frame([&](const Frame& f) { return std::vector<Out>{text(success(f.id(), "\"" + big + "\""))}; });
  auto client = client_for(server);
  EXPECT_EQ(value_of(call(client.send_crud("FindById", find_by_id_payload("1")))).as_string(), big);
}

TEST(WebSocketClient, AMessageGoesOutAsOneFrameWhateverItsSize) {
  for (auto mode : {Server::Welcome::Json, Server::Welcome::Msgpack}) {
    const bool msgpack = mode == Server::Welcome::Msgpack;
    SCOPED_TRACE(msgpack ? "msgpack" : "json");
    Server server(mode, /*fragment=*/false, Server::Read::Raw);
    server.on_frame(echo_keyed(msgpack));
    auto client = client_for(server);
    json::Object record;
    record.insert("text", json::Value(std::string(100 * 1000, 'x')));
    json::Object payload;
    payload.insert("collection", json::Value("people"));
    payload.insert("record", json::Value(std::move(record)));
    EXPECT_TRUE(call(client.send_crud("Insert", std::move(payload))).has_value());
    auto frames = server.frames_of("Insert");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(frames[0].data.size(), 100u * 1000u);
    EXPECT_EQ(frames[0].binary, msgpack);
    EXPECT_EQ(frames[0].fragments, 1u);
  }
}

TEST(WebSocketClient, AnAnswerAsLargeAsARestOneIsDelivered) {
  // 40 records of 1 MB: well past the WebSocket layer's own limit of 16 MiB
  // for one message, within the REST answers' cap.
  std::string data = "[";
  for (int i = 0; i < 40; ++i) {
    if (i != 0) data += ',';
    data += R"({"id":"r)" + std::to_string(i) + R"(","text":")" + std::string(1 << 20, 'x') + "\"}";
  }
  data += ']';
  Server server(Server::Welcome::Json);
  server.on_frame([&data](const Frame& f) { return std::vector<Out>{text(success(f.id(), data))}; });
  auto client = client_for(server);
  auto records = value_of(call(client.find_all("big")));
  ASSERT_EQ(records.size(), 40u);
  const auto* text_field = records[39].find("text");
  ASSERT_NE(text_field, nullptr);
  EXPECT_EQ(text_field->as_string().size(), std::size_t{1} << 20);
}

TEST(WebSocketClient, ADroppedSocketFailsWhatWaitsAndTheNextCallReconnects) {
  Server server(Server::Welcome::Json);
  auto client = client_for(server);
  server.on_frame([](const Frame& f) -> std::vector<Out> {
    if (f.type() == "Subscribe") return {text(success(f.id(), "null"))};
    if (f.type() == "ChatSend") return {text(R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","content":"he"}})")};
    return {};  // the record request is never answered
  });
  auto subscription = value_of(call(client.subscribe("people", std::nullopt, std::nullopt)));
  auto chat = value_of(call(client.chat_send_with_tools("c", "hi")));
  auto waiting = begin(client.send_crud("Query", {}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("Query").size() == 1; }));
  EXPECT_EQ(next(chat), chat::ChatStreamEvent(chat::event::Chunk{"he"}));
  server.drop(1);

  auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::api(0, "Connection closed"));
  auto closed = next(chat);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(std::get<chat::event::Error>(*closed).error, chat::ChatStreamError{"Connection closed"});
  EXPECT_EQ(next(chat), std::nullopt);
  EXPECT_EQ(next(subscription), std::nullopt);

  server.on_frame(echo_keyed(false));
  EXPECT_EQ(json::to_string(value_of(call(client.send_crud("Query", {})))), "{}");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.hellos().size(), 2u);
}


std::string notification(const std::string& collection, int n) {
  return R"({"type":"MutationNotification","payload":{"collection":")" + collection +
         R"(","event":"insert","record_ids":[")" + std::to_string(n) + R"("],"timestamp":"t"}})";
}

TEST(WebSocketClient, ASlowSubscriberStallsNeitherOtherSubscriptionsNorAnswers) {
  Server server(Server::Welcome::Json);
  server.on_frame([](const Frame& f) -> std::vector<Out> {
    if (f.type() == "Subscribe") return {text(success(f.id(), "null"))};
    if (f.type() != "Query") return {};
    std::vector<Out> out;
    for (int i = 0; i < 300; ++i) out.push_back(text(notification("slow", i)));
    for (int i = 0; i < 3; ++i) out.push_back(text(notification("quick", i)));
    out.push_back(text(success(f.id(), "1")));
    return out;
  });
  auto client = client_for(server);
  auto slow = value_of(call(client.subscribe("slow", std::nullopt, std::nullopt)));
  auto quick = value_of(call(client.subscribe("quick", "f", "v")));
  EXPECT_EQ(json::to_string(value_of(call(client.send_crud("Query", {})))), "1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(quick).value().record_ids, std::vector<std::string>{std::to_string(i)});
  // The slow reader keeps what fitted, in order; the rest was lost to it alone.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(next(slow).value().record_ids, std::vector<std::string>{std::to_string(i)});
  auto subscribe = server.frames_of("Subscribe");
  ASSERT_EQ(subscribe.size(), 2u);
  const auto second = subscribe[1].value();
  EXPECT_EQ(json::to_string(*second.as_object().find("payload")),
            R"({"collection":"quick","filter_field":"f","filter_value":"v"})");
}

TEST(WebSocketClient, ASubscriptionHearsNotificationsThatComeRightWithItsAnswer) {
  Server server(Server::Welcome::Json);
  server.on_frame([](const Frame& f) -> std::vector<Out> {
    if (f.type() != "Subscribe") return {};
    return {text(notification("people", 1)), text(success(f.id(), "null")), text(notification("people", 2))};
  });
  auto client = client_for(server);
  auto receiver = value_of(call(client.subscribe("people", std::nullopt, std::nullopt)));
  EXPECT_EQ(next(receiver).value().record_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(next(receiver).value().record_ids, std::vector<std::string>{"2"});
}

TEST(WebSocketClient, ARefusedOrAbandonedSubscriptionLeavesNothingBehind) {
  Server server(Server::Welcome::Json);
  std::atomic<bool> answer{true};
  server.on_frame([&](const Frame& f) -> std::vector<Out> {
    if (!answer) return {};
    return {text(R"({"type":"Error","code":403,"message":"forbidden","messageId":")" + f.id() + "\"}")};
  });
  auto client = client_for(server);
  auto refused = call(client.subscribe("people", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "API error (403): forbidden");
  answer = false;
  auto waiting = begin(client.subscribe("people", std::nullopt, std::nullopt));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("Subscribe").size() == 2; }));
  waiting.cancel();
  EXPECT_FALSE(waiting.get().has_value());
  std::lock_guard lock(client.shared()->state_mutex);
  EXPECT_TRUE(client.shared()->state.subscriptions.empty());
  // The abandoned request stays to consume its answer, marked so.
  ASSERT_EQ(client.shared()->state.pending_requests.size(), 1u);
  EXPECT_TRUE(client.shared()->state.pending_requests.begin()->second.abandoned);
}

TEST(WebSocketClient, AnAbandonedRequestNeitherTakesNorBlocksAnotherCallersAnswer) {
  Server server(Server::Welcome::Json);
  auto client = client_for(server);
  server.on_frame([](const Frame&) { return std::vector<Out>{}; });
  auto abandoned = begin(client.send_crud("Query", {}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("Query").size() == 1; }));
  abandoned.cancel();
  EXPECT_FALSE(abandoned.get().has_value());
  // The only live request gets an answer that names no id, and the late
  // answer to the abandoned one disturbs nothing.
  auto live = begin(client.send_crud("Delete", {}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("Delete").size() == 1; }));
  server.push(text(R"({"type":"Success","payload":{"data":"mine"}})"));
  server.push(text(success(server.frames_of("Query")[0].id(), "\"late\"")));
  EXPECT_EQ(value_of(live.get()).as_string(), "mine");
  EXPECT_TRUE(server.eventually([&] {
    std::lock_guard lock(client.shared()->state_mutex);
    return client.shared()->state.pending_requests.empty();  // the late answer was consumed
  }));
}

TEST(WebSocketClient, AnUnsubscribeAnswerNeverCompletesAToolRegistration) {
  Server server(Server::Welcome::Json);
  server.on_frame([](const Frame& f) -> std::vector<Out> {
    if (f.type() == "Unsubscribe") return {text(success(f.id(), "\"unsubscribed\""))};
    return {};
  });
  auto client = client_for(server);
  auto tools = begin(client.register_client_tools("c", {}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("RegisterClientTools").size() == 1; }));
  EXPECT_TRUE(call(client.unsubscribe("people")).has_value());
  ASSERT_TRUE(server.eventually([&] {
    std::lock_guard lock(client.shared()->state_mutex);
    return server.frames_of("Unsubscribe").size() == 1 && client.shared()->state.pending_requests.empty();
  }));
  server.push(text(R"({"type":"Error","code":409,"message":"tools"})"));
  EXPECT_EQ(tools.get().error().to_string(), "API error (409): tools");
}

TEST(WebSocketClient, KeylessCallsTakeTurnsSoALaterCallerNeverGetsAnEarlierAnswer) {
  Server server(Server::Welcome::Json);
  server.on_frame([](const Frame&) { return std::vector<Out>{}; });
  auto client = client_for(server);
  auto first = begin(client.raw_completion({"s", "one"}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("RawComplete").size() == 1; }));
  first.cancel();
  EXPECT_FALSE(first.get().has_value());
  auto second = begin(WebSocketClient(client).raw_completion({"s", "two"}));  // a clone shares the turn
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.frames_of("RawComplete").size(), 1u);  // waits for the first answer
  server.push(text(R"({"type":"Success","payload":{"data":{"content":"for one"}}})"));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("RawComplete").size() == 2; }));
  server.push(text(R"({"type":"Success","payload":{"data":{"content":"for two"}}})"));
  EXPECT_EQ(value_of(second.get()), "for two");
  // An answer whose data has no text "content" gives the empty text.
  auto third = begin(client.raw_completion({"s", "three"}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("RawComplete").size() == 3; }));
  server.push(text(R"({"type":"Success","payload":{"data":{"content":5}}})"));
  EXPECT_EQ(value_of(third.get()), "");
}

// Completions are answered at once; tool registrations never are.
std::vector<Out> completions_only(const Frame& f) {
  if (f.type() != "RawComplete") return {};
  return {text(R"({"type":"Success","payload":{"data":{"content":"mine"}}})")};
}

// Sends a registration that is never answered and gives up on it: its slot
// stays taken.
void abandon_a_registration(const Server& server, const WebSocketClient& client) {
  auto tools = begin(client.register_client_tools("c", {}));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("RegisterClientTools").size() == 1; }));
  tools.cancel();
  EXPECT_FALSE(tools.get().has_value());
}

TEST(WebSocketClient, AnUnansweredKeylessCallHoldsTheNextOneOnlyForTheTimeOut) {
  Server server(Server::Welcome::Json);
  server.on_frame(completions_only);
  auto client = WebSocketClient::create(server.url(), "tok", 300ms).value();
  abandon_a_registration(server, client);
  auto held = begin(client.raw_completion({"s", "m"})).get();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), Error::websocket(std::string(kKeylessStillOut)));
  EXPECT_TRUE(server.frames_of("RawComplete").empty());  // never sent: its answer could not be told apart
  // close() lets go of the unanswered one; keyless calls work again.
  EXPECT_TRUE(call(client.close()).has_value());
  EXPECT_EQ(value_of(begin(client.raw_completion({"s", "m"})).get()), "mine");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(WebSocketClient, AWaiterForTheKeylessTurnCanBeCancelled) {
  Server server(Server::Welcome::Json);
  server.on_frame(completions_only);
  auto client = client_for(server);  // a time-out of 30 s
  abandon_a_registration(server, client);
  auto waiting = begin(client.raw_completion({"s", "m"}));
  std::this_thread::sleep_for(50ms);
  waiting.cancel();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_TRUE(server.frames_of("RawComplete").empty());
}

TEST(WebSocketClient, ALateAnswerToAnAbandonedKeylessCallGoesToNoOne) {
  Server server(Server::Welcome::Json);
  server.on_frame(completions_only);
  auto client = client_for(server);
  abandon_a_registration(server, client);
  auto completion = begin(client.raw_completion({"s", "m"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.frames_of("RawComplete").empty());  // waits for the registration's answer
  server.push(text(R"({"type":"Success","payload":{"data":{"content":"late, for the registration"}}})"));
  EXPECT_EQ(value_of(completion.get()), "mine");
}

TEST(WebSocketClient, CloseEndsEveryWaiterTheKeylessOnesIncluded) {
  Server server(Server::Welcome::Json);
  // Only a completion sent on a connection opened after close() is answered
  // (see below); everything else waits for ever.
  server.on_frame([](const Frame& f) {
    if (f.type() == "RawComplete" && f.connection > 1)
      return std::vector<Out>{text(R"({"type":"Success","payload":{"data":{"content":"late"}}})")};
    return std::vector<Out>{};
  });
  auto client = client_for(server);
  auto tools = begin(client.register_client_tools("c", {ClientToolDefinition{"t", "d", json::Object{}}}));
  auto crud = begin(client.send_crud("Query", {}));
  ASSERT_TRUE(server.eventually([&] {
    return server.frames_of("RegisterClientTools").size() == 1 && server.frames_of("Query").size() == 1;
  }));
  auto completion = begin(client.raw_completion({"s", "m"}));  // waits for its turn
  auto chat = value_of(call(client.chat_send_with_tools("c", "hi")));
  EXPECT_TRUE(call(client.close()).has_value());
  EXPECT_EQ(tools.get().error().to_string(), "WebSocket error: Response channel closed");
  EXPECT_EQ(crud.get().error().to_string(), "WebSocket error: Response channel closed");
  // The completion waited for its turn behind the registration; close()
  // gave the turn back, and it then finds the connection gone. (On a busy
  // machine its body may start only after close(): it then opens a new
  // connection of its own and is answered there.)
  auto completed = completion.get();
  if (completed) {
    EXPECT_EQ(*completed, "late");
  } else {
    EXPECT_EQ(completed.error().to_string(), "WebSocket error: Not connected");
  }
  EXPECT_EQ(next(chat), std::nullopt);
  if (!completed) {
    EXPECT_FALSE(value_of(call(client.is_connected())));
  }
}

TEST(WebSocketClient, AReplacedConnectionsEndLeavesTheNewOneAlone) {
  Server server(Server::Welcome::Json);
  server.on_frame([](const Frame& f) -> std::vector<Out> {
    std::vector<Out> out;
    if (f.type() != "ChatSend") return out;
    for (int i = 0; i <= 256; ++i) out.push_back(text(R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","content":"x"}})"));
    return out;
  });
  auto client = client_for(server);
  auto chat = value_of(call(client.chat_send_with_tools("c", "hi")));
  // The old connection's dispatcher waits for room in the full chat channel,
  // reading nothing, while the client moves on to a new connection.
  ASSERT_TRUE(server.eventually([&] { return chat.buffered() == 256; }));
  EXPECT_TRUE(call(client.close()).has_value());
  auto request = begin(client.send_crud("Query", {}));
  auto stream = value_of(call(client.chat_send_with_tools("d", "hi")));
  ASSERT_TRUE(server.eventually([&] { return server.frames_of("Query").size() == 1; }));
  EXPECT_EQ(server.connections(), 2u);
  int chunks = 0;
  while (next(chat)) ++chunks;  // room again: the old dispatcher reads on and finds its stream ended
  EXPECT_EQ(chunks, 257);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(value_of(call(client.is_connected())));
  EXPECT_FALSE(stream.finished());
  server.push(text(success(server.frames_of("Query")[0].id(), "\"still here\"")));
  EXPECT_EQ(value_of(request.get()).as_string(), "still here");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(WebSocketClient, ConcurrentFirstCallsOpenOneConnection) {
  Server server(Server::Welcome::Msgpack);
  server.on_frame(echo_keyed(true));
  auto client = client_for(server);
  std::vector<Pending<json::Value>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(begin(WebSocketClient(client).send_crud("Query", {})));
  for (auto& c : calls) EXPECT_TRUE(c.get().has_value());
  EXPECT_EQ(server.connections(), 1u);
}

// A server that accepts and then says nothing: over ws the upgrade waits for
// its answer, over wss the TLS handshake for the server's hello. Either way
// the client's time-out ends the opening, not the layer's own 30 s.
TEST(WebSocketClient, TheOpeningEndsAtTheClientsTimeOut) {
  for (const std::string scheme : {"ws", "wss"}) {
    net::testing::TestServer mute([](const net::testing::SeenRequest&) { return net::testing::Reply{}; },
                                  net::testing::TestServer::Mode::Silent);
    const auto url = scheme + "://127.0.0.1:" + std::to_string(mute.port());
    auto client = WebSocketClient::create(url, "tok", 300ms).value();
    const auto began = std::chrono::steady_clock::now();
    auto opened = call(client.ensure_connected());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(opened.has_value()) << scheme;
    EXPECT_EQ(opened.error(), Error::websocket("opening a WebSocket to 127.0.0.1:" + std::to_string(mute.port()) +
                                               " timed out after 300 ms")) << scheme;
    EXPECT_LT(took, 10s) << scheme;  // far below the layer's own limit, whatever the machine's load
    EXPECT_FALSE(value_of(call(client.is_connected()))) << scheme;
    mute.drain();
  }
}

// A cancelled opening closes its socket at once, whichever step it is in,
// and a cancellation that arrives twice or as the opening ends is harmless.
TEST(WebSocketClient, ACancelledOpeningClosesItsConnection) {
  for (const std::string scheme : {"ws", "wss"}) {
    net::testing::TestServer mute([](const net::testing::SeenRequest&) { return net::testing::Reply{}; },
                                  net::testing::TestServer::Mode::Silent);
    mute.drain();  // the server reads, so it sees the client go
    auto client = WebSocketClient::create(scheme + "://127.0.0.1:" + std::to_string(mute.port()), "tok", 30s).value();
    for (std::size_t round = 1; round <= 10; ++round) {
      auto opening = begin(client.ensure_connected());
      mute.wait_accepted(round);
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));  // now and then before the upgrade is out
      opening.cancel();
      opening.cancel();
      auto outcome = opening.get();
      EXPECT_FALSE(outcome.has_value()) << scheme;
      mute.wait_closed(round);
    }
    EXPECT_FALSE(value_of(call(client.is_connected()))) << scheme;
  }
}

// The upgrade's limit is what is left of the opening's time-out, also where
// that is longer than the layer's own 30 s; once open, the usual limits hold.
TEST(WebSocketClient, TheUpgradeWaitsAsLongAsTheOpeningAllows) {
  EXPECT_EQ(net::opening_limits(45s).handshake_timeout, std::chrono::steady_clock::duration(45s));
  EXPECT_EQ(net::opening_limits(2500ms).handshake_timeout, std::chrono::steady_clock::duration(2500ms));
  const auto open = net::open_limits();
  EXPECT_EQ(open.handshake_timeout, std::chrono::steady_clock::duration(30s));
  EXPECT_EQ(open.idle_timeout, bws::stream_base::none());
  EXPECT_FALSE(open.keep_alive_pings);
  EXPECT_EQ(net::opening_limits(45s).idle_timeout, open.idle_timeout);
}

TEST(WebSocketClient, OperationsThatNeverConnectFailOrDoNothingWhileDisconnected) {
  Server server;
  auto client = client_for(server);
  auto result = call(client.send_tool_result({"c", "k", true, json::Value(1), std::nullopt}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "WebSocket error: Not connected");
  EXPECT_TRUE(call(client.unsubscribe("people")).has_value());
  EXPECT_TRUE(call(client.close()).has_value());
  EXPECT_EQ(server.connections(), 0u);
  std::lock_guard lock(client.shared()->state_mutex);
  EXPECT_TRUE(client.shared()->state.pending_requests.empty());

  auto bad = WebSocketClient::create("not a url", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), error::ErrorKind::InvalidUrl);
  auto broken_token = WebSocketClient::create(server.url(), "a\r\nb").value();
  auto refused = call(broken_token.ensure_connected());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::WebSocket);
  EXPECT_EQ(server.connections(), 0u);
}

// ---- fork() ----

// What one of the parent's workers may hold at the moment of a fork: one of
// the shared state's asynchronous locks, or the routing state's mutex. The
// test thread holds it here; in the child it stands for a worker that does
// not exist there and will never let go.
struct HeldAtFork {
  const char* name;
  bool connected;  // the parent's client is connected (and subscribed) at the fork
  std::function<std::function<void()>(detail::Shared&)> hold;  // gives back the release
};

std::function<void()> hold_async(net::AsyncMutex& mutex) {
  auto guard = std::make_shared<net::AsyncMutex::Guard>(mutex.try_lock().value());
  return [guard] { guard->release(); };
}

// The child's verdict, as its exit status: 0 fine, 2 its call on the
// inherited client never finished, 3 the inherited receiver never ended,
// 1 anything else.
int inherited_client_in_child(const WebSocketClient& client, const WebSocketClient& clone,
                              const SubscriptionReceiver& inherited) {
  auto started = start(client.send_crud("Query", {}));
  if (started.result.wait_for(5s) != std::future_status::ready) return 2;
  auto answer = started.result.get();
  if (!answer || !*answer || json::to_string(**answer) != "{}") return 1;
  // Every clone finds the one fresh state, connected by the call above.
  if (clone.shared() != client.shared()) return 1;
  auto up = net::testing::run_bounded(clone.is_connected(), 5s);
  if (!up || !*up || !**up || !***up) return 1;
  if (inherited) {
    auto ended = net::testing::run_bounded(inherited.receive(), 5s);
    if (!ended) return 3;
    if (!*ended || **ended) return 1;
    if (!inherited.finished()) return 1;
  }
  return 0;
}

TEST(WebSocketClient, AForkedChildStartsAFreshStateWhateverTheParentHeldAtTheFork) {
  const HeldAtFork cases[] = {
      {"write-half lock", true, [](detail::Shared& s) { return hold_async(s.sink_lock); }},
      {"connected-flag lock", true, [](detail::Shared& s) { return hold_async(s.connected_lock); }},
      {"routing state mutex", true,
       [](detail::Shared& s) -> std::function<void()> {
         s.state_mutex.lock();
         return [&s] { s.state_mutex.unlock(); };
       }},
      // A connection attempt of the parent's in progress.
      {"connect lock", false, [](detail::Shared& s) { return hold_async(s.connect_lock); }},
  };
  for (const auto& held : cases) {
    SCOPED_TRACE(held.name);
    Server server(Server::Welcome::Json);
    server.on_frame([](const Frame& f) -> std::vector<Out> {
      if (f.type() == "Subscribe") return {text(success(f.id(), "null"))};
      return echo_keyed(false)(f);
    });
    auto client = client_for(server);
    const WebSocketClient clone(client);
    SubscriptionReceiver subscription;
    if (held.connected) subscription = value_of(call(client.subscribe("people", std::nullopt, std::nullopt)));
    const auto parents = client.shared();
    auto release = held.hold(*parents);

    const pid_t child = net::testing::fork_quietly();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(inherited_client_in_child(clone, client, subscription));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    release();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the call hung; 3: the inherited receiver never ended";

    // The parent's state, connection and subscription are as they were.
    EXPECT_EQ(client.shared(), parents);
    EXPECT_EQ(json::to_string(value_of(call(client.send_crud("Query", {})))), "{}");
    // The child opened a connection of its own, and the parent keeps to its
    // own (or, never connected at the fork, opens one now).
    const auto queries = server.frames_of("Query");
    EXPECT_EQ(queries.size(), 2u);
    if (queries.size() == 2) {
      EXPECT_EQ(queries[0].connection, held.connected ? 2u : 1u);
      EXPECT_EQ(queries[1].connection, held.connected ? 1u : 2u);
    }
    EXPECT_EQ(server.connections(), 2u);
    if (held.connected) {
      EXPECT_FALSE(subscription.finished());
    }
  }
}

TEST(WebSocketClient, MessageIdsNeverRepeat) {
  auto a = WebSocketClient::gen_message_id();
  auto b = WebSocketClient::gen_message_id();
  EXPECT_TRUE(a.starts_with("msg-"));
  EXPECT_EQ(std::stoull(b.substr(4)), std::stoull(a.substr(4)) + 1);
}

}  // namespace
}  // namespace marlune::websocket
