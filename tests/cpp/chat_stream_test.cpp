// The chat and completion stream grammars: every body of the tables gives the
// same events (or fold) however it is cut into chunks, at every byte offset
// and one byte at a time; and what each grammar reads, skips and ends on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/sse_stream.hpp"
#include "codec/json_value.hpp"

namespace marlune::chat {
namespace {

// Renders an optional JSON value as its serialized text, or "-" when absent, so an absent field
// and an explicit null read differently in expectations: a null tool_call_history shows as
// "history=null", a missing one as "history=-".
std::string show(const std::optional<json::Value>& value) { return value ? json::to_string(*value) : "-"; }
template <class T>
std::string show(const std::optional<T>& value) {
  // Numeric optionals go through std::to_string, and "-" marks absence, so a count the parser left
  // unset reads "window=-" in the expected lines rather than any number.
  return value ? std::to_string(*value) : "-";
}

// One line per event, every field shown, so that a mismatch reads plainly.
std::string show(const ChatStreamEvent& event) {
  // The unnamed struct has one call overload per event alternative, and std::visit picks the
  // overload by the type the variant holds; an alternative with no overload here would fail to
  // compile.
  struct {
    std::string operator()(const event::Chunk& e) { return "chunk " + e.content; }
    std::string operator()(const event::End& e) {
      // message_id is printed as is, so an empty id gives two spaces, as in "end  ms=0 ...".
      // execution_time_ms is not optional, so the expectations show ms=0 when the body omits it or
      // gives a value the parser rejects.
      return "end " + e.message_id + " ms=" + std::to_string(e.execution_time_ms) + " window=" +
             show(e.context_window) + " usage=" + show(e.token_usage) + " history=" + show(e.tool_call_history);
    }
    std::string operator()(const event::ToolCall& e) {
      return "tool " + e.call_id + " " + e.tool_name + " " + json::to_string(e.arguments);
    }
    std::string operator()(const event::Error& e) {
      // The optional text fields fall back to "-" through value_or; the numeric ones go through
      // the show template above.
      const ChatStreamError& x = e.error;
      return "error " + x.message + " kind=" + x.error_kind.value_or("-") + " provider=" + x.provider.value_or("-") +
             " status=" + show(x.provider_status) + " retry=" + show(x.retry_after_secs);
    }
  } visit;
  return std::visit(visit, event);
}

// The events of a body fed in the given chunks.
std::vector<std::string> chat_events(const std::vector<std::string_view>& chunks, std::size_t max_line = 1024) {
  // max_line caps the bytes of one line; 1024 keeps every table body well under it, and the cap
  // tests pass 32.
  ChatStreamParser parser(max_line);
  std::vector<ChatStreamEvent> events;
  // Events accumulate across feeds into one vector. Empty chunks are fed too, because the cuts at
  // 0 and at the end give an empty first or last chunk.
  for (auto chunk : chunks) parser.feed(chunk, events);
  // finish follows the last feed; the "last line without its line feed" cases expect that line's
  // event, which no line feed in the chunks produces.
  parser.finish(events);
  std::vector<std::string> shown;
  for (const auto& e : events) shown.push_back(show(e));
  return shown;
}

// Every way of cutting the body in two, and one byte at a time.
template <class Run>
void for_every_cut(std::string_view body, Run run) {
  // at runs from 0 through size inclusive, so the empty-prefix and empty-suffix splits are both
  // tried: a body of n bytes gives n+1 two-chunk runs.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    SCOPED_TRACE("cut at byte " + std::to_string(at));
    // The substr views point into body, so body must outlive each run; every caller's body lives
    // for the whole call.
    run(std::vector<std::string_view>{body.substr(0, at), body.substr(at)});
  }
  std::vector<std::string_view> bytes;
  // Single-byte chunks split every multi-byte sequence and every CRLF pair, so a parser that
  // decoded or ended lines per chunk would give different events here.
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  SCOPED_TRACE("one byte at a time");
  run(bytes);
}

// One table row: name labels the trace, body is the raw stream, and events lists the expected
// show() lines in order.
struct ChatCase {
  const char* name;
  std::string_view body;
  std::vector<std::string> events;
};

const std::vector<ChatCase>& chat_cases() {
  // The function-local static builds the table once, on the first call; its string_views refer to
  // string literals, which live as long as the program.
  static const std::vector<ChatCase> cases = {
      {"multi-byte tokens, then the end with every field",
       "data: {\"token\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\n\ndata: {\"token\":\"\xE2\x82\xAC\"}\n"
       "data: {\"content\":\"x\",\"message_id\":\"m1\",\"execution_time_ms\":42,\"context_window\":8192,"
       "\"token_usage\":{\"total_tokens\":3},\"tool_call_history\":null}\n",
       {"chunk h\xC3\xA9llo \xF0\x9F\x98\x80", "chunk \xE2\x82\xAC",
        "end m1 ms=42 window=8192 usage={\"total_tokens\":3} history=null"}},
      {"CRLF line ends; token and content in one object",
       "event: message\r\ndata: {\"token\":\"a\"}\r\n\r\ndata: {\"token\":\"b\",\"content\":\"\"}\r\n",
       {"chunk a", "chunk b", "end  ms=0 window=- usage=- history=-"}},
      {"a last line without its line feed is read",
       "data: {\"token\":\"a\"}\ndata: {\"content\":\"done\",\"message_id\":\"m\"}",
       {"chunk a", "end m ms=0 window=- usage=- history=-"}},
      {"an invalid sequence is one replacement character wherever the cut falls",
       "data: {\"token\":\"a\xE2\x82\"}\n", {"chunk a\xEF\xBF\xBD"}},
      {"a named error event ends the stream",
       "event: error\ndata: {\"error\":\"boom\",\"error_kind\":\"provider\",\"provider\":\"p\","
       "\"provider_status\":429,\"retry_after_secs\":30}\ndata: {\"token\":\"after\"}\n",
       {"error boom kind=provider provider=p status=429 retry=30"}},
      {"an error in data under no event name", "data: {\"token\":\"t\",\"error\":\"\",\"message\":\"m\"}\n",
       {"chunk t", "error m kind=- provider=- status=- retry=-"}},
      {"an error event whose data is not JSON is skipped",
       "event: error\ndata: nope\n\ndata: {\"token\":\"t\"}\n", {"chunk t"}},
      {"tool calls: complete ones are sent, one without a call id is dropped with its error",
       "data: {\"event\":\"tool_call\",\"tool\":\"search\",\"call_id\":\"c1\",\"args\":{\"q\":\"x\"}}\n"
       "data: {\"event\":\"tool_call\",\"tool\":\"t\",\"call_id\":\"\",\"error\":\"e\"}\n"
       "data: {\"event\":\"tool_call\",\"tool\":\"t2\",\"call_id\":\"c2\"}\n"
       "data: {\"content\":null}\n",
       {"tool c1 search {\"q\":\"x\"}", "tool c2 t2 null", "end  ms=0 window=- usage=- history=-"}},
      {"a blank line clears the event name", "event: error\n   \ndata: {\"token\":\"t\"}\n", {"chunk t"}},
      {"lines that are no data, and data that is nothing",
       ": comment\nid: 1\nretry: 5\ndata:\ndata:   \ndata: not json\n data: {\"token\":\"x\"}\n"
       "DATA: {\"token\":\"y\"}\ndata: 42\ndata: [1]\ndata:{\"token\":\"ok\"}\n",
       {"chunk ok"}},
      {"counts that do not fit are absent, never wrapped",
       "data: {\"content\":1,\"context_window\":4294967297,\"execution_time_ms\":1e3}\n",
       {"end  ms=0 window=- usage=- history=-"}},
      {"negative and fractional counts", "data: {\"content\":1,\"context_window\":-1,\"execution_time_ms\":-5}\n",
       {"end  ms=0 window=- usage=- history=-"}},
      {"the largest window", "data: {\"content\":1,\"context_window\":4294967295}\n",
       {"end  ms=0 window=4294967295 usage=- history=-"}},
      {"bare carriage returns end no line", "data: {\"token\":\"a\"}\rdata: {\"token\":\"b\"}\r", {}},
      {"an empty body", "", {}},
  };
  return cases;
}

// Each case is checked as one whole chunk and then under every cut, and the scoped traces name the
// case and the cut of any mismatch.
TEST(ChatStreamParser, EveryBodyGivesTheSameEventsWhereverItIsCut) {
  for (const auto& c : chat_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_events({c.body}), c.events);
    for_every_cut(c.body, [&](const std::vector<std::string_view>& chunks) {
      EXPECT_EQ(chat_events(chunks), c.events);
    });
  }
}

TEST(ChatStreamParser, ALineOverTheCapEndsTheStreamWithAnErrorAfterTheLinesBeforeIt) {
  // One good line, then 64 bytes of 'x', over the 32-byte cap, then a good line that is never
  // reported because the error ends the stream.
  const std::string body = "data: {\"token\":\"a\"}\n" + std::string(64, 'x') + "\ndata: {\"token\":\"b\"}\n";
  const std::vector<std::string> expected = {"chunk a",
                                             "error line longer than 32 bytes kind=- provider=- status=- retry=-"};
  // The error text carries the cap, so passing 32 is what makes the expected message read "32
  // bytes".
  EXPECT_EQ(chat_events({body}, 32), expected);
  for_every_cut(body, [&](const std::vector<std::string_view>& chunks) { EXPECT_EQ(chat_events(chunks, 32), expected); });
  // An endless last line is caught as it grows, not only at its end.
  ChatStreamParser parser(32);
  std::vector<ChatStreamEvent> events;
  // Ten feeds of 8 bytes would total 80, far past the 32-byte cap, with no line feed ever sent;
  // the loop stops once done() is true, so this checks that the cap trips while the line is still
  // growing.
  for (int i = 0; i < 10 && !parser.done(); ++i) parser.feed("yyyyyyyy", events);
  EXPECT_TRUE(parser.done());
  // Exactly one event: the over-long line produced no chunk, and nothing follows the error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Error>(events[0]));
}

// ---------------------------------------------------------------------------

struct Folded {
  // Either the fold as text, done-or-open and error-or-dash joined by '|', or "failed: " and the
  // reason when feed or finish returned an error.
  std::string outcome;  // "text|done|error" or the failure
  std::vector<std::string> tokens;
  // The defaulted equality compares outcome and tokens; EXPECT_EQ relies on it.
  bool operator==(const Folded&) const = default;
};

// gtest finds PrintTo by argument-dependent lookup in this namespace and uses it to print a Folded
// in failure messages.
void PrintTo(const Folded& f, std::ostream* os) {
  *os << f.outcome << " tokens:";
  for (const auto& t : f.tokens) *os << " [" << t << "]";
}

Folded fold(const std::vector<std::string_view>& chunks, std::size_t max_line = 1024) {
  CompletionStreamParser parser(max_line);
  Folded out;
  // feed appends tokens to out.tokens and returns a result that is false on failure. The first
  // failure stops feeding but keeps the tokens gathered so far, as the cap test expects.
  for (auto chunk : chunks)
    if (auto fed = parser.feed(chunk, out.tokens); !fed) {
      out.outcome = "failed: " + fed.error().reason;
      return out;
    }
  // finish can fail too, and any tokens it emits also land in out.tokens.
  if (auto end = parser.finish(out.tokens); !end) {
    out.outcome = "failed: " + end.error().reason;
    return out;
  }
  // fold() is read only after a successful finish. Tokens "Hel" and "lo", then content "Hello",
  // fold to "Hello|done|-": the content replaces the text and marks it done.
  const CompletionFold& f = parser.fold();
  out.outcome = f.text + "|" + (f.done ? "done" : "open") + "|" + f.error.value_or("-");
  return out;
}

TEST(CompletionStreamParser, EveryBodyFoldsTheSameWhereverItIsCut) {
  struct Case {
    const char* name;
    std::string_view body;
    Folded folded;
  } cases[] = {
      {"tokens then the content", "data: {\"token\":\"Hel\"}\n\ndata: {\"token\":\"lo\"}\n\ndata: {\"content\":\"Hello\"}\n\n",
       {"Hello|done|-", {"Hel", "lo"}}},
      {"tokens after the content are appended", "data: {\"content\":\"Hi\"}\ndata: {\"token\":\"there\"}\n",
       {"Hithere|done|-", {"there"}}},
      {"the last error is kept", "data: {\"error\":\"first\"}\ndata: {\"error\":\"quota\"}\ndata: {\"content\":\"x\"}\n",
       {"x|done|quota", {}}},
      {"token, content and error of one object, in that order",
       "data: {\"error\":\"e\",\"content\":\"c\",\"token\":\"t\"}\n", {"c|done|e", {"t"}}},
      {"a last line without its line feed is read", "data: {\"token\":\"a\"}\ndata: {\"content\":\"x\"}",
       {"x|done|-", {"a"}}},
      {"CRLF and characters cut anywhere",
       "event: m\r\ndata: {\"token\":\"\xF0\x9F\x98\x80\"}\r\n\r\ndata:{\"token\":\"\xC3\xA9\"}\r\n",
       {"\xF0\x9F\x98\x80\xC3\xA9|open|-", {"\xF0\x9F\x98\x80", "\xC3\xA9"}}},
      {"an incomplete character at the very end", "data: {\"token\":\"a\"}\n\xE2\x82", {"a|open|-", {"a"}}},
      {"lines and values that contribute nothing",
       "DATA: {\"token\":\"a\"}\ndata {\"token\":\"b\"}\ndata: 42\ndata: {\"token\":5}\ndata:\n: c\nevent: x\n"
       "data: {\"content\":null,\"error\":{}}\n",
       {"|open|-", {}}},
      {"an empty body", "", {"|open|-", {}}},
  };
  // Like the chat test: each body is folded as one chunk, then under every cut and one byte at a
  // time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold({c.body}), c.folded);
    for_every_cut(c.body, [&](const std::vector<std::string_view>& chunks) { EXPECT_EQ(fold(chunks), c.folded); });
  }
}

TEST(CompletionStreamParser, ALineOverTheCapFailsAfterTheTokensBeforeIt) {
  // No line feed follows the 64 x's, so the over-cap line is still buffered when it is caught; the
  // token "a" before it stays in the result.
  const std::string body = "data: {\"token\":\"a\"}\n" + std::string(64, 'x');
  const Folded expected{"failed: line longer than 32 bytes", {"a"}};
  EXPECT_EQ(fold({body}, 32), expected);
  for_every_cut(body, [&](const std::vector<std::string_view>& chunks) { EXPECT_EQ(fold(chunks, 32), expected); });
}

}  // namespace
}  // namespace marlune::chat
