// The dispatcher's routing rules, driven without a socket: frames as the
// server would send them go into a routing state set up by each case.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/schema_cache.hpp"
#include "websocket/dispatch.hpp"

namespace marlune::websocket {
namespace {

// Makes a fresh stamp set to the given connection number; routing compares a waiter's, stream's or
// subscription's stamp with the generation a frame was read on.
StampPtr stamped(std::uint64_t generation) {
  auto s = new_stamp();
  s->generation.store(generation);
  return s;
}

// A routing state with named waiters, each remembering what it received.
struct Harness {
  // Filled directly by each case instead of through a client, so a case sets up exactly the
  // waiters, streams and subscriptions it needs.
  DispatchState state;
  // A std::map, so received() lists names in sorted order, e.g. "anon=Error 0 old=Error 0" in the
  // release test.
  std::map<std::string, AnswerReceiver> receivers;
  // Capacity 1. Each KeylessToken is built from it, and the cases read gate.size() to see whether
  // a token is still held by a slot (0) or has come back (1).
  net::Channel<std::monostate> gate{1};

  // Stores a pending request under id with a oneshot sender, a stamp for its connection and the
  // abandoned flag. insert_or_assign lets a repeated id replace the earlier entry, and the
  // receiving end is kept under the same name for received().
  void pending(const std::string& id, bool abandoned = false, std::uint64_t generation = 1) {
    auto [tx, rx] = net::oneshot<Answer>();
    state.pending_requests.insert_or_assign(id, PendingRequest{std::move(tx), stamped(generation), abandoned});
    receivers[id] = std::move(rx);
  }
  // Fills whichever optional slot is passed, either anonymous_waiter or keyless, with a sender, a
  // stamp and a token taken from gate, and keeps the receiving end under name.
  void keyless_waiter(std::optional<KeylessWaiter>& slot, const std::string& name, std::uint64_t generation = 1) {
    auto [tx, rx] = net::oneshot<Answer>();
    slot = KeylessWaiter{std::move(tx), stamped(generation), KeylessToken(gate)};
    receivers[name] = std::move(rx);
  }
  // A frame read on connection `generation`.
  void feed(std::string_view frame, std::uint64_t generation = 1) {
    auto message = read_json(frame);
    // A frame the reader refuses still goes to routing through route_unreadable with the reader's
    // error, which can carry the answer's kind and key. Readable frames go through route with the
    // connection number.
    auto delivery = message ? route(state, std::move(*message), generation) : route_unreadable(state, message.error());
    // Only stream events produce a delivery, so a delivery for any frame fed here fails the case
    // and prints the frame.
    EXPECT_FALSE(delivery.has_value()) << frame;
  }
  // Who received something, and what: "name=Success", "name=Error 7", "name=!text".
  std::string received() {
    std::string out;
    for (auto& [name, rx] : receivers) {
      // try_receive does not wait; a receiver that got nothing is skipped, so untouched waiters
      // leave no trace in the result.
      auto got = rx.try_receive();
      if (!got) continue;
      if (!out.empty()) out += ' ';
      out += name + "=";
      // An outer error is a failure handed over instead of an answer, such as the reader's text
      // for an unreadable keyed answer; it is printed after "!".
      if (!*got) out += "!" + got->error().to_string();
      else if (got->value().index() == kSuccess) out += "Success";
      else out += "Error " + std::to_string(std::get<response::Error>(got->value()).code);
    }
    return out;
  }
  std::string still_pending() const {
    std::vector<std::string> ids;
    // Abandoned requests are marked "~" so a row can check whether they stayed or were consumed.
    // Sorting makes the text independent of the map's iteration order.
    for (const auto& [id, p] : state.pending_requests) ids.push_back(p.abandoned ? "~" + id : id);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
    return out;
  }
};

// Each row builds its own Harness, installs pending requests and optional keyless waiters, feeds
// one frame on connection 1, and checks who received what and which ids remain.
TEST(WebSocketDispatch, RoutesAnswersByKeyThenByTheKeylessRules) {
  struct Row {
    const char* name;
    std::vector<std::string> pending;  // "~id": its caller gave up
    // Whether an anonymous waiter is installed, under the name "anon".
    bool anonymous;
    // Whether the keyless slot is filled, under the name "keyless".
    bool keyless;
    std::string frame;
    std::string received;
    std::string left;  // pending ids afterwards
  };
  const std::string ok_a = R"({"type":"Success","messageId":"a","payload":{"data":1}})";
  const std::string ok_none = R"({"type":"Success","payload":{"data":1}})";
  const std::string err_none = R"({"type":"Error","code":7,"message":"x"})";
  // The rows trace the order of the rules. A keyed answer goes to its own request, and to nobody
  // if that request was abandoned. An unmatched keyed success goes to the anonymous waiter, while
  // an unmatched keyed error is dropped. A keyless answer tries the anonymous waiter, then the
  // keyless slot, then the one non-abandoned pending request, and is dropped if there are two or
  // more.
  const Row rows[] = {
      {"keyed answer wakes exactly its request", {"a", "b"}, true, true, ok_a, "a=Success", "b"},
      {"key inside the payload", {"a", "b"}, false, false, R"({"type":"Success","payload":{"data":1,"messageId":"b"}})",
       "b=Success", "a"},
      {"keyed error", {"a"}, true, false, R"({"type":"Error","code":404,"message":"x","messageId":"a"})", "a=Error 404", ""},
      {"abandoned request consumes its answer", {"~a", "b"}, false, false, ok_a, "", "b"},
      {"unmatched keyed success goes to the anonymous waiter", {"b"}, true, true, ok_a, "anon=Success", "b"},
      {"unmatched keyed success without anonymous waiter is dropped", {"b"}, false, true, ok_a, "", "b"},
      {"unmatched keyed error never reaches the anonymous waiter", {}, true, false,
       R"({"type":"Error","code":1,"message":"x","messageId":"zz"})", "", ""},
      {"keyless: anonymous waiter first", {"a"}, true, true, ok_none, "anon=Success", "a"},
      {"keyless: then the keyless slot", {"a"}, false, true, err_none, "keyless=Error 7", "a"},
      {"keyless: then the only pending request", {"a"}, false, false, ok_none, "a=Success", ""},
      {"keyless: two pending requests, dropped", {"a", "b"}, false, false, ok_none, "", "a b"},
      {"keyless: abandoned requests do not count", {"~a", "b"}, false, false, err_none, "b=Error 7", "~a"},
      {"keyless: only abandoned requests, dropped", {"~a"}, false, false, ok_none, "", "~a"},
      {"unreadable answer under a key fails that request", {"a", "b"}, false, false,
       R"({"type":"Error","code":70000,"message":"x","messageId":"a"})",
       "a=!Serialization error: invalid value: integer `70000`, expected u16", "b"},
      {"unreadable answer of an abandoned request is consumed", {"~a"}, false, false,
       R"({"type":"Error","code":70000,"message":"x","messageId":"a"})", "", ""},
      {"unreadable answer without a key is dropped", {"a"}, true, true, R"({"type":"Error","code":-1,"message":"x"})", "",
       "a"},
      {"events are no answers", {"a"}, true, true, R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","content":"x"}})",
       "", "a"},
      {"undecodable frame", {"a"}, true, true, R"({"type":"Bogus"})", "", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    for (const auto& id : row.pending) {
      // Strips the "~" and registers the request as abandoned.
      if (id.starts_with("~")) h.pending(id.substr(1), true);
      else h.pending(id);
    }
    if (row.anonymous) h.keyless_waiter(h.state.anonymous_waiter, "anon");
    if (row.keyless) h.keyless_waiter(h.state.keyless, "keyless");
    // Fed on connection 1, the same generation as every stamp set up above.
    h.feed(row.frame);
    EXPECT_EQ(h.received(), row.received);
    EXPECT_EQ(h.still_pending(), row.left);
  }
}

TEST(WebSocketDispatch, AnAnswerNamingNoWaiterReachesOnlyWaitersOfTheConnectionItCameOn) {
  // Left over on connection 1 (read after close(), say) while connection 2's
  // calls wait: neither keyless slot nor the only pending request takes it.
  Harness h;
  h.pending("a", false, 2);
  h.keyless_waiter(h.state.anonymous_waiter, "anon", 2);
  h.keyless_waiter(h.state.keyless, "keyless", 2);
  // A keyless success from connection 1; both slots would take it on a matching connection, but
  // their stamps say 2.
  h.feed(R"({"type":"Success","payload":{"data":1}})", 1);
  // An answer under an unknown key would go to the anonymous waiter, but that waiter belongs to
  // connection 2.
  h.feed(R"({"type":"Success","messageId":"zz","payload":{"data":1}})", 1);
  EXPECT_EQ(h.received(), "");
  // With both slots emptied, the only pending request is the last keyless candidate, and it still
  // refuses an answer read on connection 1.
  h.state.anonymous_waiter.reset();
  h.state.keyless.reset();
  h.feed(R"({"type":"Error","code":7,"message":"x"})", 1);
  EXPECT_EQ(h.received(), "");
  EXPECT_EQ(h.still_pending(), "a");
  // The same frame read on connection 2 does reach it.
  h.feed(R"({"type":"Error","code":7,"message":"x"})", 2);
  EXPECT_EQ(h.received(), "a=Error 7");
}

TEST(WebSocketDispatch, AKeylessSlotHandsItsTokenBackOnlyWhenItEmpties) {
  Harness h;
  h.keyless_waiter(h.state.keyless, "keyless");
  // Dropping the receiving end does not empty the slot, so the token stays held and gate reads 0.
  h.receivers.clear();  // the caller gave up: the slot stays
  EXPECT_EQ(h.gate.size(), 0u);
  // A keyless answer fills the slot even though nobody reads it; emptying the slot returns its
  // token to gate.
  h.feed(R"({"type":"Success","payload":{"data":1}})");
  EXPECT_FALSE(h.state.keyless.has_value());
  EXPECT_EQ(h.gate.size(), 1u);
}

TEST(WebSocketDispatch, FeedsChatStreamsInOrderAndEndsThem) {
  DispatchState state;
  auto [tx, rx] = stream_channel<chat::ChatStreamEvent>(8);
  // The stream's entry holds a copy of tx, and the test's own copy is dropped next, so the entry's
  // copy is the last sending end.
  state.chat_streams.emplace("c", ChatStream{tx, stamped(1)});
  tx = {};
  auto feed = [&](std::string_view frame) {
    auto message = read_json(frame);
    auto delivery = message ? route(state, std::move(*message), 1) : route_unreadable(state, message.error());
    // A delivery carries a sender and an event, and the caller does the send, here checked to
    // succeed at once.
    if (delivery) {
      EXPECT_EQ(delivery->sender.try_send(std::move(delivery->event)), net::TrySend::Sent);
    }
    return delivery.has_value();
  };
  // No stream is registered under "other", so there is no delivery.
  EXPECT_FALSE(feed(R"({"type":"ChatStreamChunk","payload":{"chat_id":"other","content":"x"}})"));
  EXPECT_TRUE(feed(R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","content":"he"}})"));
  EXPECT_TRUE(feed(R"({"type":"ClientToolCall","payload":{"chat_id":"c","call_id":"k","tool_name":"t","arguments":[1]}})"));
  // The end is delivered and the entry removed, so the late chunk after it finds no stream.
  EXPECT_TRUE(feed(R"({"type":"ChatStreamEnd","payload":{"chat_id":"c","message_id":"m","execution_time_ms":9}})"));
  EXPECT_FALSE(feed(R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","content":"late"}})"));
  EXPECT_EQ(rx.try_receive(), chat::ChatStreamEvent(chat::event::Chunk{"he"}));
  EXPECT_EQ(rx.try_receive(), chat::ChatStreamEvent(chat::event::ToolCall{"k", "t", json::Array{json::Value(1)}}));
  EXPECT_EQ(rx.try_receive(), chat::ChatStreamEvent(chat::event::End{"m", std::nullopt, std::nullopt, 9, std::nullopt}));
  // All three events drained in order, and finished because the last sender went with the removed
  // entry.
  EXPECT_TRUE(rx.finished());
}

TEST(WebSocketDispatch, AnUnreadableEndOfAChatStillEndsItsStreamWithTheReadersText) {
  for (std::string_view frame : {R"({"type":"ChatStreamEnd","payload":{"chat_id":"c","message_id":"m"}})",
                                 R"({"type":"ChatStreamError","payload":{"chat_id":"c","provider_status":70000}})"}) {
    DispatchState state;
    auto [tx, rx] = stream_channel<chat::ChatStreamEvent>(8);
    state.chat_streams.emplace("c", ChatStream{tx, stamped(1)});
    tx = {};
    auto message = read_json(frame);
    // Both frames are refused by the reader, which this assert confirms, yet they name chat "c".
    ASSERT_FALSE(message.has_value());
    auto delivery = route_unreadable(state, message.error());
    ASSERT_TRUE(delivery.has_value()) << frame;
    EXPECT_EQ(delivery->sender.try_send(std::move(delivery->event)), net::TrySend::Sent);
    // Dropping the delivery releases the last sender, which lets the stream read as finished.
    delivery.reset();
    auto event = rx.try_receive();
    ASSERT_TRUE(event.has_value());
    // The stream's error event carries exactly the reader's error text.
    EXPECT_EQ(std::get<chat::event::Error>(*event).error.message, message.error().error.to_string());
    EXPECT_TRUE(rx.finished()) << frame;
  }
}

TEST(WebSocketDispatch, NotifiesEverySubscriptionOfTheCollectionWithoutWaiting) {
  DispatchState state;
  using Payload = notifications::MutationNotificationPayload;
  auto [a_tx, a] = stream_channel<Payload>(1);
  auto [b_tx, b] = stream_channel<Payload>(4);
  auto [other_tx, other] = stream_channel<Payload>(4);
  auto [gone_tx, gone] = stream_channel<Payload>(4);
  // Three subscriptions on "c", one of them on "d"; gone_tx's receiver is dropped just below.
  state.subscriptions = {{"c", a_tx, stamped(1)}, {"c", b_tx, stamped(1)}, {"d", other_tx, stamped(1)},
                         {"c", gone_tx, stamped(1)}};
  gone = {};
  const std::string note = R"({"type":"MutationNotification","payload":{"collection":"c","event":"insert","record_ids":["r"],"timestamp":"t"}})";
  // The same notification is routed twice, and route returns without a delivery; it sends to
  // subscribers itself and never waits on a full one.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(route(state, read_json(note).value(), 1).has_value());
  EXPECT_EQ(state.subscriptions.size(), 3u);  // the dropped receiver's entry is pruned
  EXPECT_EQ(a.try_receive()->record_ids, std::vector<std::string>{"r"});
  EXPECT_FALSE(a.try_receive().has_value());  // full: the second copy was lost for it alone
  EXPECT_TRUE(b.try_receive().has_value());
  EXPECT_TRUE(b.try_receive().has_value());
  // A subscription to another collection gets nothing.
  EXPECT_FALSE(other.try_receive().has_value());
}

TEST(WebSocketDispatch, AppliesSchemaChangesToTheAttachedCacheOnly) {
  const std::string frame = R"({"type":"SchemaChanged","payload":{"collection":"c","version":3,"primary_key_alias":"pk"}})";
  DispatchState bare;
  // With no cache attached the change is ignored and produces no delivery.
  EXPECT_FALSE(route(bare, read_json(frame).value(), 1).has_value());
  DispatchState state;
  state.schema_cache_slot = std::make_shared<schema_cache::SchemaCache>(schema_cache::SchemaCacheConfig{{300, 0}, 10, true});
  // With a cache attached the change is written into it, alias included.
  route(state, read_json(frame).value(), 1);
  ASSERT_TRUE(state.schema_cache_slot->entry("c").has_value());
  EXPECT_EQ(state.schema_cache_slot->entry("c")->primary_key_alias, "pk");
}

TEST(WebSocketDispatch, AConnectionsEndReleasesOnlyWhatWasSentOnIt) {
  Harness h;
  h.pending("old", false, 1);
  h.pending("old-abandoned", true, 1);
  h.pending("new", false, 2);
  // Stamped 0, a request sent on neither connection, which release_generation for 1 leaves alone.
  h.pending("unsent", false, 0);
  h.keyless_waiter(h.state.anonymous_waiter, "anon", 1);
  h.keyless_waiter(h.state.keyless, "keyless", 2);
  auto [old_chat_tx, old_chat] = stream_channel<chat::ChatStreamEvent>(4);
  auto [new_chat_tx, new_chat] = stream_channel<chat::ChatStreamEvent>(4);
  h.state.chat_streams.emplace("old", ChatStream{old_chat_tx, stamped(1)});
  h.state.chat_streams.emplace("new", ChatStream{new_chat_tx, stamped(2)});
  old_chat_tx = {};
  new_chat_tx = {};
  auto [old_sub_tx, old_sub] = stream_channel<notifications::MutationNotificationPayload>(4);
  auto [new_sub_tx, new_sub] = stream_channel<notifications::MutationNotificationPayload>(4);
  h.state.subscriptions = {{"c", old_sub_tx, stamped(1)}, {"c", new_sub_tx, stamped(2)}};
  old_sub_tx = {};
  new_sub_tx = {};

  // Takes out what was stamped 1 and returns the waiters still to be answered; the abandoned
  // request is removed without a waiter.
  auto released = release_generation(h.state, 1);
  EXPECT_EQ(released.waiters.size(), 2u);  // "old" and the anonymous waiter; the abandoned one silently
  // The test does the answering, as a caller would, with the closed-connection error, whose code
  // reads as 0.
  for (auto& w : released.waiters) w.send(connection_closed_answer());
  // Dropping the Released value is what returns the anonymous waiter's token and closes the old
  // chat and subscription streams checked below.
  released = Released{};
  EXPECT_EQ(h.received(), "anon=Error 0 old=Error 0");
  // "unsent" remains because its stamp is 0, not 1.
  EXPECT_EQ(h.still_pending(), "new unsent");
  EXPECT_TRUE(h.state.keyless.has_value());
  EXPECT_EQ(h.gate.size(), 1u);  // the anonymous waiter's token came back
  EXPECT_TRUE(old_chat.finished());
  EXPECT_FALSE(new_chat.finished());
  EXPECT_TRUE(old_sub.finished());
  EXPECT_FALSE(new_sub.finished());

  // close(): everything, whatever its connection; dropped senders read as closed.
  released = release_all(h.state);
  // Dropped without sending, so no receiver gets an answer and received() stays empty.
  released = Released{};
  EXPECT_EQ(h.still_pending(), "");
  EXPECT_FALSE(h.state.keyless.has_value());
  EXPECT_EQ(h.received(), "");
  EXPECT_TRUE(new_chat.finished());
  EXPECT_TRUE(new_sub.finished());
}

TEST(StreamChannel, EachEndClosesTheStreamWhenItsLastCopyGoes) {
  auto [tx, rx] = stream_channel<int>(4);
  // A second sending end; the stream closes only when both are gone.
  auto copy = tx;
  EXPECT_EQ(tx.try_send(1), net::TrySend::Sent);
  tx = {};
  EXPECT_FALSE(rx.finished());  // a copy of the sending end is still held
  copy = {};
  EXPECT_EQ(rx.try_receive(), 1);  // what was sent is drained first
  EXPECT_TRUE(rx.finished());

  auto [tx2, rx2] = stream_channel<int>(4);
  // Dropping the receiving end is visible to the sender through receiver_gone.
  rx2 = {};
  EXPECT_TRUE(tx2.receiver_gone());

  // A channel made elsewhere: the adopted receiver closes it when dropped.
  net::Channel<int> channel(4);
  // adopt wraps a channel made outside stream_channel, and dropping the wrapper closes that
  // channel.
  auto adopted = StreamReceiver<int>::adopt(channel);
  EXPECT_EQ(channel.try_send(7), net::TrySend::Sent);
  EXPECT_EQ(adopted.try_receive(), 7);
  adopted = {};
  EXPECT_TRUE(channel.closed());
}

}  // namespace
}  // namespace marlune::websocket
