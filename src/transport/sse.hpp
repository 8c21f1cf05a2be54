// Server-sent text, read as it arrives: the byte-to-line layer that every
// streamed reader shares, and the event grammar of a collection subscription
// on top of it.
//
// The body of a stream comes in chunks that split it anywhere: inside a UTF-8
// character, between the "\r" and "\n" of a line end, inside a line. Decoding
// each chunk on its own would turn a split character into two replacement
// characters and a split "\r\n" into two line ends (a blank line, which ends
// an event early). The line layer keeps what an incomplete chunk leaves over
// until the next one, so the lines it yields are the same however the body
// was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::sse {

// The longest line, and the most text one subscription event may hold. Far
// above any real notification; a stream that never ends its line or its event
// (a broken or hostile server) would otherwise grow its buffer without end.
inline constexpr std::size_t kMaxEventBytes = std::size_t{4} << 20;

// Why a stream can no longer be read; the reader ends the stream with it.
struct StreamError {
  std::string reason;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

// What ends a line. The subscription reads "\r", "\n" and "\r\n" alike; the
// chat and completion streams end a line only at "\n" (a "\r" before it stays
// in the line, where their trimming removes it), so a server that ends lines
// with bare "\r" gives them no line until a "\n" comes.
enum class LineEnds : std::uint8_t { Any, LineFeed };

// Bytes to lines. Text is UTF-8 with each invalid sequence replaced by U+FFFD
// (one per maximal invalid subpart, as the Unicode standard recommends); the
// line end is not part of the line.
class LineDecoder {
 public:
  explicit LineDecoder(std::size_t max_line = kMaxEventBytes, LineEnds ends = LineEnds::Any)
      : max_line_(max_line), ends_(ends) {}

  // Appends each line completed by `chunk` to `lines`. Fails once a line grows
  // past the cap; the decoder is then spent.
  StreamResult<void> feed(std::string_view chunk, std::vector<std::string>& lines);
  // At the end of the body: an incomplete character left over becomes U+FFFD,
  // and a last line without its line end is completed as if it had one.
  StreamResult<void> finish(std::vector<std::string>& lines);

 private:
  // Decodes `bytes` (after what `pending_` held) into text and splits lines.
  StreamResult<void> take_text(std::string_view text, std::vector<std::string>& lines);
  StreamResult<void> append_to_line(std::string_view text);

  std::size_t max_line_;
  LineEnds ends_;
  std::string pending_;  // the start of a character the chunk cut (at most 3 bytes)
  std::string line_;     // the current line, without its end
  std::string decoded_;  // scratch
  bool after_cr_ = false;  // the last line ended with "\r": a "\n" first in the next chunk belongs to it
};

// One event of a collection subscription.
struct SubscriptionEvent {
  std::string type;  // the last "event: " line, trimmed; empty when there was none
  std::string data;  // the "data: " lines, each trimmed, joined with "\n"
};

// The subscription's grammar over lines: a blank line ends an event; a line
// starting "event: " names it, one starting "data: " adds a data line, and
// every other line (comments, "id: ", "retry: ", "data:" without its blank)
// is ignored. An event the stream leaves unfinished at its end is dropped.
class SubscriptionEventParser {
 public:
  explicit SubscriptionEventParser(std::size_t max_event = kMaxEventBytes)
      : lines_(max_event), max_event_(max_event) {}

  // Appends each event completed by `chunk`; fails when a line or an event
  // outgrows the cap.
  StreamResult<void> feed(std::string_view chunk, std::vector<SubscriptionEvent>& events);
  // The end of the body.
  StreamResult<void> finish(std::vector<SubscriptionEvent>& events);

 private:
  StreamResult<void> take_lines(std::vector<SubscriptionEvent>& events);

  LineDecoder lines_;
  std::size_t max_event_;
  std::vector<std::string> scratch_;
  SubscriptionEvent current_;
  std::vector<std::string> data_lines_;
  std::size_t event_bytes_ = 0;
};

// Removes white space (as Unicode defines it) from both ends.
std::string_view trim(std::string_view text);

}  // namespace marlune::sse
