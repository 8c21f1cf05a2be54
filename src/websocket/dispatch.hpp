// The routing state of one WebSocket client and the routing rules of its
// dispatcher, apart from any socket: a decoded frame (or one that could not be
// read) goes in, deliveries come out. The dispatcher task feeds it frames; the
// tests feed it the same way.
//
// Connections are numbered: every registration carries a stamp that the
// sending routine fills, under the write-half lock, with the number of the
// connection its frame went out on (0 until then). A connection's end fails
// only what carries its own number, so the end of a replaced connection never
// touches a newer one's waiters, streams or subscriptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/stream_events.hpp"
#include "client/schema_cache.hpp"
#include "model/notifications.hpp"
#include "net/channel.hpp"
#include "transport/error.hpp"
#include "websocket/messages.hpp"
#include "websocket/stream_channel.hpp"

namespace marlune::websocket {

// A waiter receives the routed answer, or an error when the answer that came
// under its id could not be read.
using Answer = error::Result<WebSocketResponse>;
using AnswerSender = net::OneShotSender<Answer>;
using AnswerReceiver = net::OneShotReceiver<Answer>;
using ChatSender = StreamSender<chat::ChatStreamEvent>;
using NotificationSender = StreamSender<notifications::MutationNotificationPayload>;

struct Stamp {
  std::atomic<std::uint64_t> generation{0};
};
using StampPtr = std::shared_ptr<Stamp>;
inline StampPtr new_stamp() { return std::make_shared<Stamp>(); }
inline std::uint64_t generation_of(const StampPtr& stamp) {
  return stamp ? stamp->generation.load(std::memory_order_acquire) : 0;
}

// The right to have a call without a message id outstanding: one per shared
// state, handed back when the slot that holds it is emptied (its answer came,
// its connection ended, or close()), never when its caller gives up, so the
// next keyless caller cannot receive an earlier call's answer.
class KeylessToken {
 public:
  KeylessToken() = default;
  explicit KeylessToken(net::Channel<std::monostate> gate) : gate_(std::move(gate)) {}
  KeylessToken(KeylessToken&& other) noexcept : gate_(std::exchange(other.gate_, std::nullopt)) {}
  KeylessToken& operator=(KeylessToken&& other) noexcept {
    if (this != &other) {
      give_back();
      gate_ = std::exchange(other.gate_, std::nullopt);
    }
    return *this;
  }
  ~KeylessToken() { give_back(); }
  explicit operator bool() const noexcept { return gate_.has_value(); }

 private:
  void give_back() noexcept {
    if (gate_) (void)gate_->try_send(std::monostate{});
    gate_.reset();
  }
  std::optional<net::Channel<std::monostate>> gate_;
};

struct PendingRequest {
  AnswerSender sender;
  StampPtr stamp;
  // Its caller gave up: an answer under its id is consumed and dropped, and
  // it never counts as the one pending request of the keyless fallback.
  bool abandoned = false;
};

struct KeylessWaiter {
  AnswerSender sender;
  StampPtr stamp;
  KeylessToken token;
};

struct ChatStream {
  ChatSender sender;
  StampPtr stamp;
};

struct Subscription {
  std::string collection;
  NotificationSender sender;
  StampPtr stamp;
};

struct DispatchState {
  // register_client_tools' waiter; also takes a Success whose id matches nothing.
  std::optional<KeylessWaiter> anonymous_waiter;
  // raw_completion's waiter.
  std::optional<KeylessWaiter> keyless;
  std::vector<Subscription> subscriptions;
  std::unordered_map<std::string, PendingRequest> pending_requests;
  std::unordered_map<std::string, ChatStream> chat_streams;
  std::shared_ptr<schema_cache::SchemaCache> schema_cache_slot;
};

// A chat event to send once the state's lock is released (it may wait for room).
struct ChatDelivery {
  ChatSender sender;
  chat::ChatStreamEvent event;
};

// Routes one message read on connection `generation`. Answers are delivered
// at once; a chat event is returned for the caller to send. An answer that
// names no request it answers (no message id, or an id nobody waits for)
// goes only to a waiter whose request went out on that same connection.
std::optional<ChatDelivery> route(DispatchState& state, WebSocketResponse message, std::uint64_t generation);
// A frame that could not be read: a keyed answer fails its waiter with the
// reader's text, the end or error of a chat stream ends that stream with an
// error event carrying the text; anything else is dropped.
std::optional<ChatDelivery> route_unreadable(DispatchState& state, const ReadFailure& failure);

// What a connection's end, or close(), takes out of the state.
struct Released {
  std::vector<AnswerSender> waiters;  // pending requests, then the keyless waiters
  std::vector<KeylessToken> tokens;   // handed back after the waiters are told
  std::vector<ChatSender> chat_streams;
  std::vector<NotificationSender> subscriptions;
};

// Everything stamped with `generation`; abandoned entries are dropped silently.
Released release_generation(DispatchState& state, std::uint64_t generation);
// Everything, whatever its connection.
Released release_all(DispatchState& state);

// The answer every waiter of a connection that ended receives.
WebSocketResponse connection_closed_answer();

}  // namespace marlune::websocket
