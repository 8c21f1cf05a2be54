#include "websocket/dispatch.hpp"

#include <algorithm>
#include <utility>

namespace marlune::websocket {

namespace {

void deliver(KeylessWaiter& waiter, WebSocketResponse message) {
  // The token goes back as the slot empties: the next keyless call may start.
  waiter.sender.send(std::move(message));
}

// Takes the slot's waiter when its request went out on the connection the
// answer came from: an answer left over on an older connection (read after
// close(), say) must not complete a newer connection's call.
bool take_slot(std::optional<KeylessWaiter>& slot, std::uint64_t generation, WebSocketResponse& message) {
  if (!slot || generation_of(slot->stamp) != generation) return false;
  auto waiter = std::move(*slot);
  slot.reset();
  deliver(waiter, std::move(message));
  return true;
}

// An answer without a message id: register_client_tools' waiter first, then
// raw_completion's, then the one request still waited for, if there is
// exactly one; abandoned requests are never that one. Only waiters of the
// connection the answer came from count.
void route_keyless(DispatchState& state, WebSocketResponse message, std::uint64_t generation) {
  if (take_slot(state.anonymous_waiter, generation, message)) return;
  if (take_slot(state.keyless, generation, message)) return;
  auto only = state.pending_requests.end();
  std::size_t live = 0;
  for (auto it = state.pending_requests.begin(); it != state.pending_requests.end(); ++it) {
    if (it->second.abandoned || generation_of(it->second.stamp) != generation) continue;
    ++live;
    only = it;
  }
  if (live != 1) return;
  auto sender = std::move(only->second.sender);
  state.pending_requests.erase(only);
  sender.send(std::move(message));
}

void route_answer(DispatchState& state, WebSocketResponse message, std::uint64_t generation) {
  auto key_view = answer_key(message);
  if (!key_view) return route_keyless(state, std::move(message), generation);
  const std::string key(*key_view);
  if (auto it = state.pending_requests.find(key); it != state.pending_requests.end()) {
    auto entry = std::move(it->second);
    state.pending_requests.erase(it);
    if (!entry.abandoned) entry.sender.send(std::move(message));
    return;
  }
  // A Success nobody waits for by id answers a keyless registration; an
  // Error under a stranger's id is dropped.
  if (message.index() == kSuccess) (void)take_slot(state.anonymous_waiter, generation, message);
}

std::optional<ChatDelivery> stream_event(DispatchState& state, const std::string& chat_id,
                                         chat::ChatStreamEvent event, bool ends) {
  auto it = state.chat_streams.find(chat_id);
  if (it == state.chat_streams.end()) return std::nullopt;
  ChatSender sender = it->second.sender;
  if (ends) state.chat_streams.erase(it);
  return ChatDelivery{std::move(sender), std::move(event)};
}

void notify(DispatchState& state, notifications::MutationNotificationPayload payload) {
  std::erase_if(state.subscriptions, [](const Subscription& s) { return s.sender.receiver_gone(); });
  for (const auto& subscription : state.subscriptions) {
    if (subscription.collection != payload.collection) continue;
    // Never waits: a full channel loses this copy for this subscriber only.
    auto copy = payload;
    (void)subscription.sender.try_send(std::move(copy));
  }
}

}  // namespace

std::optional<ChatDelivery> route(DispatchState& state, WebSocketResponse message, std::uint64_t generation) {
  return std::visit(
      [&](auto&& m) -> std::optional<ChatDelivery> {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, response::Success> || std::is_same_v<M, response::Error>) {
          route_answer(state, std::move(message), generation);
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, response::SchemaChanged>) {
          if (state.schema_cache_slot)
            state.schema_cache_slot->handle_schema_changed(m.payload.collection, m.payload.version,
                                                           m.payload.primary_key_alias);
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, response::MutationNotification>) {
          notify(state, std::move(m.payload));
          return std::nullopt;
        } else {
          const std::string chat_id = m.payload.chat_id;
          constexpr bool ends =
              std::is_same_v<M, response::ChatStreamEnd> || std::is_same_v<M, response::ChatStreamError>;
          return stream_event(state, chat_id, chat::to_event(std::move(m.payload)), ends);
        }
      },
      std::move(message));
}

std::optional<ChatDelivery> route_unreadable(DispatchState& state, const ReadFailure& failure) {
  if (!failure.variant || !failure.key) return std::nullopt;
  switch (*failure.variant) {
    case kSuccess:
    case kError: {
      auto it = state.pending_requests.find(*failure.key);
      if (it == state.pending_requests.end()) return std::nullopt;
      auto entry = std::move(it->second);
      state.pending_requests.erase(it);
      if (!entry.abandoned) entry.sender.send(std::unexpected(error::json_decode_error(failure.error)));
      return std::nullopt;
    }
    case kChatStreamEnd:
    case kChatStreamError:
      return stream_event(state, *failure.key, chat::error_event(failure.error.to_string()), true);
    default: return std::nullopt;
  }
}

namespace {

template <class Keep>
Released take(DispatchState& state, Keep&& taken) {
  Released out;
  for (auto it = state.pending_requests.begin(); it != state.pending_requests.end();) {
    if (!taken(it->second.stamp)) {
      ++it;
      continue;
    }
    if (!it->second.abandoned) out.waiters.push_back(std::move(it->second.sender));
    it = state.pending_requests.erase(it);
  }
  for (auto* slot : {&state.anonymous_waiter, &state.keyless}) {
    if (!*slot || !taken((*slot)->stamp)) continue;
    out.waiters.push_back(std::move((*slot)->sender));
    out.tokens.push_back(std::move((*slot)->token));
    slot->reset();
  }
  for (auto it = state.chat_streams.begin(); it != state.chat_streams.end();) {
    if (!taken(it->second.stamp)) {
      ++it;
      continue;
    }
    out.chat_streams.push_back(std::move(it->second.sender));
    it = state.chat_streams.erase(it);
  }
  std::erase_if(state.subscriptions, [&](Subscription& s) {
    if (!taken(s.stamp)) return false;
    out.subscriptions.push_back(std::move(s.sender));
    return true;
  });
  return out;
}

}  // namespace

Released release_generation(DispatchState& state, std::uint64_t generation) {
  return take(state, [generation](const StampPtr& stamp) { return generation_of(stamp) == generation; });
}

Released release_all(DispatchState& state) {
  return take(state, [](const StampPtr&) { return true; });
}

WebSocketResponse connection_closed_answer() { return response::Error{0, "Connection closed", std::nullopt}; }

}  // namespace marlune::websocket
