/*
 * Tests SubscriptionEventParser, which turns a server-sent event body fed in chunks into events
 * with a type and data. events_of feeds each piece, calls finish and flattens the events to pairs;
 * every feed and finish call must succeed. The grammar cases pin how event and data lines combine,
 * which lines are ignored and which line ends count. The chunking test checks that results never
 * depend on where the body is cut, and the cap test checks that an oversized event stops the
 * stream while keeping earlier events.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/sse.hpp"

namespace marlune::sse {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;  // (type, data)

Events events_of(const std::vector<std::string>& pieces, std::size_t cap = kMaxEventBytes) {
  SubscriptionEventParser parser(cap);
  std::vector<SubscriptionEvent> events;
  for (const auto& piece : pieces) EXPECT_TRUE(parser.feed(piece, events));
  EXPECT_TRUE(parser.finish(events));
  Events out;
  for (auto& e : events) out.emplace_back(e.type, e.data);
  return out;
}

TEST(SseSubscriptionEvents, Grammar) {
  struct Case {
    std::string_view name;
    std::string body;
    Events events;
  } cases[] = {
      {"two data lines are joined with a line feed",
       "event: mutation\ndata: {\"a\":\ndata:  1}  \n\n", {{"mutation", "{\"a\":\n1}"}}},
      {"the last event line wins, trimmed", "event: x\nevent:  schema_changed \ndata: d\n\n",
       {{"schema_changed", "d"}}},
      {"lines without the blank after the colon, comments, id and retry are ignored",
       ": hi\nid: 7\nretry: 10\nevent:mutation\ndata:x\ndata: y\n\n", {{"", "y"}}},
      {"CRLF and CR line ends", "event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\r", {{"a", "1"}, {"b", "2"}}},
      {"extra blank lines make no events", "\n\n\nevent: a\n\n\n\n", {{"a", ""}}},
      {"an event left unfinished at the end is dropped", "event: a\ndata: 1\n\nevent: b\ndata: 2\n",
       {{"a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of({c.body}), c.events) << c.name;
}

// A "\r\n" or a character cut between two chunks must neither add a blank
// line (which would end the event early) nor corrupt the data.
TEST(SseSubscriptionEvents, TheSameEventsHoweverTheBodyIsCut) {
  const std::string body =
      "event: mutation\r\ndata: {\"collection\":\"caf\xc3\xa9\",\r\ndata: \"n\":\"\xf0\x9f\x98\x80\"}\r\n\r\n"
      "event: schema_changed\r\ndata: {}\r\n\r\n";
  const Events expected{{"mutation", "{\"collection\":\"café\",\n\"n\":\"😀\"}"}, {"schema_changed", "{}"}};
  // Every two-piece cut is tried, including the empty pieces at 0 and the full size, so cuts fall
  // inside CRLF pairs and inside the two- and four-byte characters.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    EXPECT_EQ(events_of({body.substr(0, cut), body.substr(cut)}), expected) << "cut at " << cut;
  // Three-piece cuts step a by 7 and b by 5, covering many pairs of cut points without trying them
  // all.
  for (std::size_t a = 1; a < body.size(); a += 7)
    for (std::size_t b = a; b < body.size(); b += 5)
      EXPECT_EQ(events_of({body.substr(0, a), body.substr(a, b - a), body.substr(b)}), expected) << a << "," << b;
}

TEST(SseSubscriptionEvents, AnEventBeyondTheCapEndsTheStreamAfterTheEventsBeforeIt) {
  SubscriptionEventParser parser(16);
  std::vector<SubscriptionEvent> events;
  ASSERT_TRUE(parser.feed("event: a\ndata: 1\n\n", events));
  // Many short data lines: each within the line cap, together past the event cap.
  auto r = parser.feed("data: 12345\ndata: 12345\ndata: 12345\n", events);
  // Each data line holds 11 bytes, within the 16-byte cap, but together they pass the cap, so feed
  // fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "event longer than 16 bytes");
  // The event completed before the failing chunk is still delivered.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "a");
}

}  // namespace
}  // namespace marlune::sse
