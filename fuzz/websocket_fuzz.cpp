// Reads arbitrary bytes as a WebSocket answer, as a text frame and as a binary
// frame, and routes whatever comes out (or whatever could be told of an
// unreadable frame) through a routing state that has a waiter, a keyless slot,
// a chat stream and a subscription.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "websocket/dispatch.hpp"
#include "websocket/messages.hpp"

namespace ws = marlune::websocket;

namespace {

void route_into_fresh_state(const ws::ReadResult& frame) {
  ws::DispatchState state;
  auto [answer_tx, answer_rx] = marlune::net::oneshot<ws::Answer>();
  state.pending_requests.emplace("m", ws::PendingRequest{std::move(answer_tx), ws::new_stamp(), false});
  auto [keyless_tx, keyless_rx] = marlune::net::oneshot<ws::Answer>();
  state.keyless = ws::KeylessWaiter{std::move(keyless_tx), ws::new_stamp(), {}};
  auto [chat_tx, chat_rx] = ws::stream_channel<marlune::chat::ChatStreamEvent>(4);
  state.chat_streams.emplace("c", ws::ChatStream{chat_tx, ws::new_stamp()});
  auto [note_tx, note_rx] = ws::stream_channel<marlune::notifications::MutationNotificationPayload>(4);
  state.subscriptions.push_back({"c", note_tx, ws::new_stamp()});

  // Read on the connection the registrations carry (their unset number, 0).
  auto delivery = frame ? ws::route(state, *frame, 0) : ws::route_unreadable(state, frame.error());
  if (delivery) (void)delivery->sender.try_send(std::move(delivery->event));
  // Whatever was routed, a connection's end releases the rest.
  auto released = ws::release_all(state);
  if (!state.pending_requests.empty() || !state.chat_streams.empty() || !state.subscriptions.empty()) std::abort();
}

void check(const ws::ReadResult& frame) {
  if (frame) {
    (void)ws::answer_key(*frame);
  } else if (frame.error().error.message.empty()) {
    std::abort();  // every refusal says why
  }
  route_into_fresh_state(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(ws::read_json(input));
  check(ws::read_msgpack(input));
  return 0;
}
