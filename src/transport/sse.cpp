#include "transport/sse.hpp"

#include <cstdint>
#include <utility>

namespace marlune::sse {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The length of the sequence a lead byte starts and the range its second byte
// must fall in (the ranges exclude overlong forms, surrogates and code points
// above U+10FFFF); 0 for a byte that starts no sequence.
struct Lead {
  std::size_t length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes `in` into `out`, replacing each maximal invalid subpart with U+FFFD.
// Unless `final`, a valid but incomplete sequence at the very end is left
// undecoded: returns how many bytes were consumed.
std::size_t decode_lossy(std::string_view in, std::string& out, bool final) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::size_t ascii = i;
    while (ascii < n && byte_at(in, ascii) < 0x80) ++ascii;
    out.append(in.data() + i, ascii - i);
    i = ascii;
    if (i == n) break;
    const Lead lead = lead_of(byte_at(in, i));
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    while (good < lead.length && i + good < n) {
      const std::uint8_t c = byte_at(in, i + good);
      const std::uint8_t low = good == 1 ? lead.low : 0x80;
      const std::uint8_t high = good == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(in.data() + i, good);
      i += good;
    } else if (i + good == n && !final) {
      return i;  // the chunk ends inside a character: the next one completes it
    } else {
      out += kReplacement;
      i += good;
    }
  }
  return n;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `p`.
std::uint32_t code_point(const char* p, std::size_t length) {
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  if (length == 1) return b0;
  std::uint32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(p[k]) & 0x3F);
  return cp;
}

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
    consumed = decode_lossy(chunk, decoded_, false);
    pending_.assign(chunk.substr(consumed));
  } else {
    // Only the few bytes of a cut character are joined to the new chunk.
    std::string joined = std::move(pending_);
    joined.append(chunk);
    consumed = decode_lossy(joined, decoded_, false);
    pending_.assign(std::string_view(joined).substr(consumed));
  }
  return take_text(decoded_, lines);
}

StreamResult<void> LineDecoder::finish(std::vector<std::string>& lines) {
  decoded_.clear();
  decode_lossy(pending_, decoded_, true);
  pending_.clear();
  if (auto r = take_text(decoded_, lines); !r) return r;
  if (!line_.empty()) lines.push_back(std::exchange(line_, {}));
  return {};
}

StreamResult<void> LineDecoder::append_to_line(std::string_view text) {
  if (line_.size() + text.size() > max_line_) return std::unexpected(StreamError{too_large("line", max_line_)});
  line_.append(text);
  return {};
}

StreamResult<void> LineDecoder::take_text(std::string_view text, std::vector<std::string>& lines) {
  std::size_t pos = 0;
  if (after_cr_ && !text.empty()) {
    after_cr_ = false;
    if (text.front() == '\n') pos = 1;
  }
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of(ends_ == LineEnds::Any ? "\r\n" : "\n", pos);
    if (end == std::string_view::npos) return append_to_line(text.substr(pos));
    if (auto r = append_to_line(text.substr(pos, end - pos)); !r) return r;
    lines.push_back(std::exchange(line_, {}));
    pos = end + 1;
    if (text[end] == '\r') {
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
      event_bytes_ = 0;
    } else if (text.starts_with(kEvent)) {
      std::string_view type = trim(text.substr(kEvent.size()));
      event_bytes_ += type.size();
      current_.type.assign(type);
    } else if (text.starts_with(kData)) {
      std::string_view data = trim(text.substr(kData.size()));
      event_bytes_ += data.size() + 1;
      data_lines_.emplace_back(data);
    }
    if (event_bytes_ > max_event_) return std::unexpected(StreamError{too_large("event", max_event_)});
  }
  return {};
}

}  // namespace marlune::sse
