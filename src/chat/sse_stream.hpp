// The two event grammars a language-model answer arrives in, each on top of
// the shared byte-to-line layer (sse::LineDecoder), so that UTF-8 characters
// and line ends split between chunks, a last line without its line feed and
// an endless line are handled once for every streamed reader:
//  - the chat stream: line by line, "event:" names what follows until a blank
//    line, each "data:" line is one JSON value that becomes a ChatStreamEvent;
//  - the completion stream: only "data:" lines count, folded into one answer.
// Both end lines at "\n" alone; the parsers are fed chunks as they come and
// never fail on what the server sends: unreadable data is skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/stream_events.hpp"
#include "transport/sse.hpp"

namespace marlune::chat {

class ChatStreamParser {
 public:
  explicit ChatStreamParser(std::size_t max_line = sse::kMaxEventBytes);

  // Appends the events that `chunk` completes, in the server's order. Once an
  // End or Error event is made the stream is over (done()) and later input is
  // ignored; a line past the cap ends it with an Error event.
  void feed(std::string_view chunk, std::vector<ChatStreamEvent>& events);
  // The end of the body: a last line without its line feed is read as a line.
  // No End event is made up for a stream that sent none.
  void finish(std::vector<ChatStreamEvent>& events);
  bool done() const noexcept { return done_; }

 private:
  void take(const sse::StreamResult<void>& decoded, std::vector<ChatStreamEvent>& events);
  void line(std::string_view text, std::vector<ChatStreamEvent>& events);
  void data(const json::Value& value, std::vector<ChatStreamEvent>& events);
  void end_with(ChatStreamEvent event, std::vector<ChatStreamEvent>& events);

  sse::LineDecoder lines_;
  std::vector<std::string> scratch_;
  std::optional<std::string> current_event_;  // lives across lines and chunks until a blank line
  bool done_ = false;
};

// What a completion stream has said so far.
struct CompletionFold {
  std::string text;                  // the tokens joined, or the last "content" and the tokens after it
  bool done = false;                 // a "content" arrived
  std::optional<std::string> error;  // the last "error"
};

class CompletionStreamParser {
 public:
  explicit CompletionStreamParser(std::size_t max_line = sse::kMaxEventBytes);

  // Folds the lines `chunk` completes; each "token" text also goes to
  // `tokens`, in order. Fails once a line outgrows the cap (the lines before
  // it are folded first); the parser is then spent.
  sse::StreamResult<void> feed(std::string_view chunk, std::vector<std::string>& tokens);
  // The end of the body: a last line without its line feed is read too.
  sse::StreamResult<void> finish(std::vector<std::string>& tokens);
  const CompletionFold& fold() const noexcept { return fold_; }

 private:
  void take(std::vector<std::string>& tokens);
  void line(std::string_view text, std::vector<std::string>& tokens);

  sse::LineDecoder lines_;
  std::vector<std::string> scratch_;
  CompletionFold fold_;
};

}  // namespace marlune::chat
