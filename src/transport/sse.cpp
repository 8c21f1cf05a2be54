/*
 * Turns arriving chunks into lines and lines into subscription events. LineDecoder::feed decodes
 * each chunk as UTF-8, holding a cut character's bytes back in pending_, and take_text splits the
 * text at line ends while line_ keeps an unfinished line. SubscriptionEventParser gathers each
 * call's lines in scratch_, and take_lines folds them into events across calls. finish is called
 * once at the end of the body to flush the held bytes and the last line.
 */
#include "transport/sse.hpp"

#include <cstdint>
#include <utility>

#include "codec/charset.hpp"

namespace marlune::sse {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `p`.
std::uint32_t code_point(const char* p, std::size_t length) {
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  if (length == 1) return b0;
  // The lead byte keeps its low 7 - length bits: for a 3-byte sequence 0x7F >> 3 = 0x0F; each
  // continuation byte then adds six bits.
  std::uint32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(p[k]) & 0x3F);
  return cp;
}

// Judges the lead byte alone; the input is taken to be valid UTF-8.
std::size_t sequence_length(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

std::string too_large(std::string_view what, std::size_t cap) {
  return std::string(what) + " longer than " + std::to_string(cap) + " bytes";
}

}  // namespace

std::string_view trim(std::string_view text) {
  // The text is valid UTF-8 (it comes from the decoder).
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<std::uint8_t>(text.front()));
    // A sequence longer than what is left stops the trim instead of reading past the end.
    if (length > text.size() || !is_white_space(code_point(text.data(), length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(text.data() + start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Lines

StreamResult<void> LineDecoder::feed(std::string_view chunk, std::vector<std::string>& lines) {
  decoded_.clear();
  std::size_t consumed;
  if (pending_.empty()) {
    // With false, an incomplete character at the end is left undecoded; the bytes after `consumed`
    // wait in pending_ for the next chunk.
    consumed = codec::append_utf8_lossy(chunk, decoded_, false);
    pending_.assign(chunk.substr(consumed));
  } else {
    // Only the few bytes of a cut character are joined to the new chunk.
    std::string joined = std::move(pending_);
    joined.append(chunk);
    consumed = codec::append_utf8_lossy(joined, decoded_, false);
    pending_.assign(std::string_view(joined).substr(consumed));
  }
  return take_text(decoded_, lines);
}

StreamResult<void> LineDecoder::finish(std::vector<std::string>& lines) {
  decoded_.clear();
  // At the end, true turns any held bytes into U+FFFD.
  codec::append_utf8_lossy(pending_, decoded_, true);
  pending_.clear();
  if (auto r = take_text(decoded_, lines); !r) return r;
  if (!line_.empty()) lines.push_back(std::exchange(line_, {}));
  return {};
}

StreamResult<void> LineDecoder::append_to_line(std::string_view text) {
  // Checked before appending, so line_ never exceeds max_line_: with the 4 MiB default a line of
  // exactly 4194304 bytes passes and one byte more fails.
  if (line_.size() + text.size() > max_line_) return std::unexpected(StreamError{too_large("line", max_line_)});
  line_.append(text);
  return {};
}

StreamResult<void> LineDecoder::take_text(std::string_view text, std::vector<std::string>& lines) {
  std::size_t pos = 0;
  // The previous text ended in "\r"; a "\n" opening this one completes that "\r\n" instead of
  // ending a second, blank line.
  if (after_cr_ && !text.empty()) {
    after_cr_ = false;
    if (text.front() == '\n') pos = 1;
  }
  while (pos < text.size()) {
    // In LineFeed mode only "\n" ends a line, so a "\r" stays inside it.
    const std::size_t end = text.find_first_of(ends_ == LineEnds::Any ? "\r\n" : "\n", pos);
    if (end == std::string_view::npos) return append_to_line(text.substr(pos));
    if (auto r = append_to_line(text.substr(pos, end - pos)); !r) return r;
    lines.push_back(std::exchange(line_, {}));
    pos = end + 1;
    if (text[end] == '\r') {
      // A "\r" at the very end cannot yet tell whether a "\n" follows; after_cr_ leaves that to
      // the next call.
      if (pos == text.size()) after_cr_ = true;
      else if (text[pos] == '\n') ++pos;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Subscription events

StreamResult<void> SubscriptionEventParser::feed(std::string_view chunk, std::vector<SubscriptionEvent>& events) {
  scratch_.clear();
  auto fed = lines_.feed(chunk, scratch_);
  // Lines completed before a failure still count: their events are whole.
  auto taken = take_lines(events);
  if (!fed) return fed;
  return taken;
}

StreamResult<void> SubscriptionEventParser::finish(std::vector<SubscriptionEvent>& events) {
  scratch_.clear();
  auto finished = lines_.finish(scratch_);
  auto taken = take_lines(events);
  if (!finished) return finished;
  return taken;
}

StreamResult<void> SubscriptionEventParser::take_lines(std::vector<SubscriptionEvent>& events) {
  static constexpr std::string_view kEvent = "event: ";
  static constexpr std::string_view kData = "data: ";
  for (const std::string& line : scratch_) {
    std::string_view text = line;
    if (text.empty()) {
      if (current_.type.empty() && data_lines_.empty()) continue;  // nothing gathered: no event
      std::string data;
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i != 0) data += '\n';
        data += data_lines_[i];
      }
      current_.data = std::move(data);
      events.push_back(std::exchange(current_, {}));
      data_lines_.clear();
      // The count restarts per event: the cap bounds one event, not the whole stream.
      event_bytes_ = 0;
    } else if (text.starts_with(kEvent)) {
      std::string_view type = trim(text.substr(kEvent.size()));
      // Each "event: " line adds its length again, though only the last type is kept; each data
      // line adds one more byte for its joining "\n".
      event_bytes_ += type.size();
      current_.type.assign(type);
    } else if (text.starts_with(kData)) {
      std::string_view data = trim(text.substr(kData.size()));
      event_bytes_ += data.size() + 1;
      data_lines_.emplace_back(data);
    }
    // Checked after every line, so the cap fails an event that is still open rather than waiting
    // for its blank line.
    if (event_bytes_ > max_event_) return std::unexpected(StreamError{too_large("event", max_event_)});
  }
  return {};
}

}  // namespace marlune::sse
