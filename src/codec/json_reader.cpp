/*
 * Parses JSON text as a pull cursor: each call to more() inside a container consumes the separator
 * or closing bracket and says whether another element follows, and each next() then reads that
 * element as a token. A map entry takes two next() calls, first the key and then the value, with
 * the colon consumed in between. Open containers live on stack_ as one flag byte each,
 * top_started_ marks the single top value, and skip() and finish() are built on the same two
 * calls. Error positions are computed on demand by error_at() from the line_ and line_start_ cache
 * that whitespace skipping keeps up to date.
 */
#include "codec/json_reader.hpp"

#include "codec/json_scan.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace marlune::codec {

namespace {

// Frame flags, one byte per open container.
constexpr std::uint8_t kIsMap = 1;
// kStarted stays set for the rest of the container, so every later more() demands a comma before
// the next element.
constexpr std::uint8_t kStarted = 2;  // an element or entry has been announced by more()
constexpr std::uint8_t kReady = 4;    // more() said yes: the next element (array) or key (map) is due
constexpr std::uint8_t kValue = 8;    // map: the key was read, the colon and value are due

// Bytes below '0' wrap around to large unsigned values, so one comparison tests both bounds.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// For a number text that std::from_chars found out of range: true when its
// magnitude is too large (overflow), false when too small (underflow to zero).
// Only the decimal exponent of the leading non-zero digit matters, and it is
// far from zero either way.
bool magnitude_overflows(std::string_view number) {
  // Example: "123e400" gives leading 3 and exponent 400, a sum above zero, so it overflows;
  // "0.00012e-400" gives leading -3 (three fraction zeros) and exponent -400, so it underflows.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long leading = 0;  // decimal exponent of the first non-zero digit, plus one
  bool seen_nonzero = false, in_fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen_nonzero) {
      if (c != '0') {
        seen_nonzero = true;
        if (!in_fraction) ++leading;
      } else if (in_fraction) {
        --leading;
      }
    } else if (!in_fraction) {
      ++leading;
    }
  }
  // Zeros before the point add nothing, and zeros after it lower the count until the first
  // non-zero digit.
  if (!seen_nonzero) return false;  // zero is never out of range
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    // The cap keeps a long run of exponent digits from overflowing long long, and any capped value
    // is still far beyond the double range.
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return leading + exponent > 0;
}

}  // namespace

// Room for the nesting of a usual document up front: grown one level at a
// time, a record with one list inside cost two allocations.
JsonTextCursor::JsonTextCursor(std::string_view text) : text_(text) { stack_.reserve(16); }

// ---------------------------------------------------------------------------
// Positions

Error JsonTextCursor::error_at(std::size_t index, std::string message) const {
  // The cached line start is reused when the index lies on or after it; an earlier index is
  // rescanned from the start of the text.
  std::uint32_t line = line_;
  std::size_t line_start = line_start_;
  if (index < line_start) {
    line = 1;
    line_start = 0;
  }
  for (std::size_t i = line_start; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // index counts the consumed bytes, so the column equals the number of bytes of the line up to
  // and including the faulty one.
  const std::size_t column = index - line_start;
  return Error{std::move(message), true, line,
               static_cast<std::uint32_t>(std::min<std::size_t>(column, std::numeric_limits<std::uint32_t>::max()))};
}

// Counting the byte at pos_ as consumed places the error on it; at the end of the text the clamp
// leaves the error after the last byte, e.g. "[x" with pos_ 1 reports column 2.
Error JsonTextCursor::peek_error(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

Error JsonTextCursor::error(std::string message) const { return error_at(pos_, std::move(message)); }

// The returned position is the byte after the element's first one, as peek_error() would place it.
Error JsonTextCursor::too_many_elements(std::size_t) const {
  // Normally more() has just announced the extra element and pos_ is on it;
  // if not, step over the separator to reach it.
  std::size_t i = pos_;
  auto skip_blank = [&] {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
  };
  skip_blank();
  if (i < text_.size() && text_[i] == ',') {
    ++i;
    skip_blank();
  }
  return error_at(std::min(i + 1, text_.size()), "trailing characters");
}

// Each call rescans from the cached line start; nothing here is stored.
std::uint32_t JsonTextCursor::line() const { return error_at(pos_, {}).line; }

std::uint32_t JsonTextCursor::column() const { return error_at(pos_, {}).column; }

inline void JsonTextCursor::skip_whitespace() {
  // Compact text has no whitespace at all: one test and done.
  if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
  skip_whitespace_slow();
}

// Raw newlines are rejected inside strings, so only this loop can cross a line, and updating line_
// here keeps error_at()'s cache correct.
void JsonTextCursor::skip_whitespace_slow() {
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  while (i < n) {
    const char c = base[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      ++i;
      ++line_;
      line_start_ = i;
    } else {
      break;
    }
  }
  pos_ = i;
}

// ---------------------------------------------------------------------------
// Navigation

Result<Token> JsonTextCursor::next() {
  // After the top value has been started, including after its container closes, any further next()
  // is an error.
  if (stack_.empty()) {
    if (top_started_) return fail(peek_error("trailing characters"));
    top_started_ = true;
    return read_value();
  }
  std::uint8_t& frame = stack_.back();
  // A key has just been returned, so this call reads the colon and then the entry's value.
  if (frame & kValue) {
    frame &= ~kValue;
    if (auto colon = read_colon(); !colon) return fail(std::move(colon.error()));
    return read_value();
  }
  // The recursive next() finds kReady set by more() and reads the element, so the recursion is at
  // most one level deep.
  if (!(frame & kReady)) {
    // next() without more(): announce the element here, as more() would.
    auto more_result = more();
    if (!more_result) return fail(std::move(more_result.error()));
    if (!*more_result) return fail(error("expected value"));
    return next();
  }
  frame &= ~kReady;
  // For a map, pos_ is on the key's opening quote, which the increment steps over.
  if (!(frame & kIsMap)) return read_value();
  // more() has checked that a quote opens the key.
  frame |= kValue;
  ++pos_;
  Token token;
  token.kind = Kind::String;
  // While skipping, a string is only checked, and the token's text stays empty.
  if (skipping_) {
    if (auto s = skip_string(); !s) return fail(std::move(s.error()));
    return token;
  }
  // The text views either text_ or scratch_, and the scratch copy is overwritten by the next
  // string that holds escapes, so callers use the key before reading on.
  auto text = read_string();
  if (!text) return fail(std::move(text.error()));
  token.text = *text;
  return token;
}

// Calling more() again before next() returns true without consuming anything. On true, pos_ is
// left on the element's first byte, which for a map is the key's quote.
Result<bool> JsonTextCursor::more() {
  if (stack_.empty()) return false;
  std::uint8_t& frame = stack_.back();
  if (frame & kReady) return true;
  // A key was read but its value was not, so no new entry may be announced.
  if (frame & kValue) return fail(error("expected value"));
  const bool map = frame & kIsMap;
  const char close = map ? '}' : ']';
  skip_whitespace();
  if (pos_ == text_.size()) return fail(peek_error(map ? "EOF while parsing an object" : "EOF while parsing a list"));
  char c = text_[pos_];
  // The closing bracket pops the frame, so a more() call after this one works on the parent
  // container.
  if (c == close) {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (frame & kStarted) {
    if (c != ',') return fail(peek_error(map ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (pos_ == text_.size()) return fail(peek_error("EOF while parsing a value"));
    c = text_[pos_];
    // This catches forms such as "[1,]" and "{\"a\":1,}".
    if (c == close) return fail(peek_error("trailing comma"));
  }
  if (map && c != '"') return fail(peek_error("key must be a string"));
  frame |= kStarted | kReady;
  return true;
}

// Scalars were fully consumed by next(), so only a container that was just opened needs to be read
// through.
Result<void> JsonTextCursor::skip(const Token& token) {
  if (token.kind != Kind::Array && token.kind != Kind::Map) return {};
  // The container that `token` opened is the innermost one: read tokens until
  // it closes. A skipped value is only checked for well-formedness.
  const std::size_t depth = stack_.size();
  const bool was_skipping = skipping_;
  skipping_ = true;
  Result<void> result;
  // The loop ends once the frame that `token` pushed has been popped; nested containers push
  // frames above it and keep the loop going.
  while (stack_.size() >= depth && depth > 0) {
    // A pending map value is read by next() directly, since more() would refuse it.
    if (!(stack_.back() & kValue)) {
      auto more_result = more();
      if (!more_result) {
        result = fail(std::move(more_result.error()));
        break;
      }
      if (!*more_result) continue;
    }
    if (auto t = next(); !t) {
      result = fail(std::move(t.error()));
      break;
    }
  }
  // The previous flag is restored because skip() is also reached while skipping is already on.
  skipping_ = was_skipping;
  return result;
}

// Called after the top value has been read: only whitespace may follow it, and every container
// must have been closed.
Result<void> JsonTextCursor::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
  if (!stack_.empty()) return fail(peek_error(stack_.back() & kIsMap ? "EOF while parsing an object"
                                                                     : "EOF while parsing a list"));
  return {};
}

Result<void> JsonTextCursor::read_colon() {
  skip_whitespace();
  if (pos_ == text_.size()) return fail(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// ---------------------------------------------------------------------------
// Values

Result<Token> JsonTextCursor::read_value() {
  skip_whitespace();
  // Example: "[1," with nothing after it ends here with "EOF while parsing a value".
  if (pos_ == text_.size()) return fail(peek_error("EOF while parsing a value"));
  Token token;
  switch (text_[pos_]) {
    case '"': {
      ++pos_;
      token.kind = Kind::String;
      if (skipping_) {
        if (auto s = skip_string(); !s) return fail(std::move(s.error()));
        return token;
      }
      auto text = read_string();
      if (!text) return fail(std::move(text.error()));
      token.text = *text;
      return token;
    }
    case '[': return open_container(Kind::Array);
    case '{': return open_container(Kind::Map);
    case 'n':
      ++pos_;
      if (auto r = read_ident("ull"); !r) return fail(std::move(r.error()));
      return token;
    case 't':
      ++pos_;
      if (auto r = read_ident("rue"); !r) return fail(std::move(r.error()));
      token.kind = Kind::Bool;
      token.boolean = true;
      return token;
    case 'f':
      ++pos_;
      if (auto r = read_ident("alse"); !r) return fail(std::move(r.error()));
      token.kind = Kind::Bool;
      return token;
    // The '-' is consumed here; read_number() steps back one byte so the sign stays in the token's
    // text.
    case '-': ++pos_; return read_number(true);
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return read_number(false);
    default: return fail(peek_error("expected value"));
  }
}

Result<Token> JsonTextCursor::open_container(Kind kind) {
  // stack_ holds the containers already open, so with 127 of them the 128th bracket fails, and the
  // error is placed on that bracket.
  if (!skipping_ && stack_.size() >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  stack_.push_back(kind == Kind::Map ? kIsMap : 0);
  Token token;
  token.kind = kind;
  return token;
}

Result<void> JsonTextCursor::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail(error("EOF while parsing a value"));
    // The post-increment means error() places a mismatch after the wrong byte, e.g. "nulx" is
    // reported at the 'x'.
    if (text_[pos_++] != expected) return fail(error("expected ident"));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Numbers

Result<Token> JsonTextCursor::read_number(bool negative) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const std::size_t start = negative ? pos_ - 1 : pos_;
  const char* p = base + pos_;
  if (p == end) return fail(error("EOF while parsing a value"));
  const char first = *p++;
  std::uint64_t significand = 0;
  bool exact = true;  // significand holds every digit so far
  // A leading zero may not be followed by a digit, e.g. "01" fails with the error on the '1'.
  if (first == '0') {
    if (p < end && is_digit(*p)) {
      pos_ = p - base;
      return fail(peek_error("invalid number"));
    }
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    // Nineteen digits always fit in 64 bits; only the twentieth needs a check.
    const char* const unchecked_end = p + std::min<std::ptrdiff_t>(18, end - p);
    while (p < unchecked_end && is_digit(*p)) significand = significand * 10 + static_cast<unsigned>(*p++ - '0');
    if (p < end && is_digit(*p)) {
      const auto digit = static_cast<unsigned>(*p - '0');
      // Example: 18446744073709551615 takes its twentieth digit and stays a UInt, while
      // 18446744073709551616 fails this check, so exact turns false and the text goes to
      // std::from_chars.
      if (significand <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        significand = significand * 10 + digit;
        ++p;
      }
      if (p < end && is_digit(*p)) exact = false;
      while (p < end && is_digit(*p)) ++p;
    }
  } else {
    // Only a '-' not followed by a digit reaches this point, since read_value() calls here without
    // a sign only on a digit.
    pos_ = p - base;
    return fail(error("invalid number"));
  }
  pos_ = p - base;
  // When digits were dropped, the partial significand is passed along only for the exact test,
  // which then fails.
  if (!exact || (p < end && (*p == '.' || *p == 'e' || *p == 'E')))
    return read_float(start, negative, significand, exact);

  Token token;
  token.text = text_.substr(start, pos_ - start);
  if (!negative) {
    token.kind = Kind::UInt;
    token.u = significand;
  } else if (significand == 0) {
    // i64 has no negative zero; the float keeps the sign.
    token.kind = Kind::Float;
    token.f = -0.0;
  } else if (significand <= (std::uint64_t{1} << 63)) {
    token.kind = Kind::Int;
    token.i = static_cast<std::int64_t>(0 - significand);  // wraps to i64::MIN for 2^63
  } else {
    token.kind = Kind::Float;
    token.f = -static_cast<double>(significand);
  }
  return token;
}

Result<Token> JsonTextCursor::read_float(std::size_t start, bool negative, std::uint64_t significand, bool exact) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_;
  long long exponent = 0;  // decimal exponent applied to `significand` while exact
  if (p < end && *p == '.') {
    ++p;
    const char* const digits = p;
    for (; p < end && is_digit(*p); ++p) {
      // Each fraction digit that fits lowers the exponent by one, e.g. "1.25" gives 125 and -2.
      // Digits that do not fit are still consumed, but the value is then left to std::from_chars.
      if (exact && significand <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
        --exponent;
      } else {
        exact = false;
      }
    }
    // "1." has no fraction digits: EOF when the text ends there, otherwise an invalid number.
    if (p == digits) {
      pos_ = p - base;
      return fail(peek_error(p == end ? "EOF while parsing a value" : "invalid number"));
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) {
      pos_ = p - base;
      return fail(error("EOF while parsing a value"));
    }
    if (!is_digit(*p++)) {
      pos_ = p - base;
      return fail(error("invalid number"));
    }
    long long value = p[-1] - '0';
    for (; p < end && is_digit(*p); ++p)
      if (value < 1'000'000) value = value * 10 + (*p - '0');
    exponent += negative_exponent ? -value : value;
  }
  pos_ = p - base;

  Token token;
  token.kind = Kind::Float;
  token.text = text_.substr(start, pos_ - start);
  // Below 2^53 the significand is exact as a double, and powers up to 1e22 are exact too, so one
  // correctly rounded multiply or divide gives the nearest double.
  if (exact && significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    double value = static_cast<double>(significand);
    value = exponent < 0 ? value / kExactPowersOfTen[-exponent] : value * kExactPowersOfTen[exponent];
    token.f = negative ? -value : value;
    return token;
  }
  double value = 0;
  // The text includes any sign, so std::from_chars returns the signed value.
  const auto [ptr, ec] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(token.text)) return fail(error("number out of range"));
    // A value too small to represent becomes a zero that keeps the number's sign.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != token.text.data() + token.text.size()) {
    return fail(error("invalid number"));
  }
  token.f = value;
  return token;
}

// ---------------------------------------------------------------------------
// Strings

Result<std::string_view> JsonTextCursor::read_string() {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_;
  const char* run = p;  // first byte not yet copied to scratch_
  bool escaped = false;
  bool invalid_utf8 = false;  // reported once the string is complete, like the rest of it
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) return fail(error_at(text_.size(), "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p);
      ++p;
      if (auto r = read_escape(p); !r) return fail(std::move(r.error()));
      run = p;
    } else if (c < 0x20) {
      return fail(error_at(p + 1 - base, "control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) {
        // An invalid UTF-8 byte is stepped over one at a time, so a later EOF, bad escape or
        // control byte is reported first.
        invalid_utf8 = true;
        ++p;
      } else {
        p += length;
      }
    }
  }
  // pos_ moves past the closing quote.
  pos_ = p + 1 - base;
  if (invalid_utf8) return fail(error_at(pos_, "invalid unicode code point"));
  if (!escaped) return std::string_view(run, p - run);
  scratch_.append(run, p);
  return std::string_view(scratch_);
}

// Escapes and control bytes are checked, but bytes of 0x80 and above pass without any UTF-8 check.
Result<void> JsonTextCursor::skip_string() {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_;
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) return fail(error_at(text_.size(), "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"') break;
    if (c == '\\') {
      if (p == end) return fail(error_at(text_.size(), "EOF while parsing a string"));
      switch (*p++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
          // Surrogates are not paired up here: the text is never taken.
          if (auto r = read_hex4(p); !r) return fail(std::move(r.error()));
          break;
        default: return fail(error_at(p - base, "invalid escape"));
      }
    } else if (c < 0x20) {
      return fail(error_at(p - base, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
  pos_ = p - base;
  return {};
}

Result<void> JsonTextCursor::read_escape(const char*& p) {
  const char* const base = text_.data();
  if (p == base + text_.size()) return fail(error_at(text_.size(), "EOF while parsing a string"));
  switch (*p++) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': return read_unicode_escape(p);
    default: return fail(error_at(p - base, "invalid escape"));
  }
}

Result<std::uint16_t> JsonTextCursor::read_hex4(const char*& p) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  // Fewer than four bytes left means the string cannot close, so this is reported as EOF.
  if (end - p < 4) return fail(error_at(text_.size(), "EOF while parsing a string"));
  unsigned value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(p[k]);
    valid = valid && digit >= 0;
    // Masking keeps an invalid digit's -1 from spoiling the shift; the invalid flag reports it
    // after all four bytes are consumed.
    value = value << 4 | static_cast<unsigned>(digit & 0xF);
  }
  p += 4;
  if (!valid) return fail(error_at(p - base, "invalid escape"));
  return static_cast<std::uint16_t>(value);
}

Result<void> JsonTextCursor::read_unicode_escape(const char*& p) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  auto first = read_hex4(p);
  if (!first) return fail(std::move(first.error()));
  const unsigned unit = *first;
  // A trailing surrogate with no leading one before it is refused here.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error_at(p - base, "lone leading surrogate in hex escape"));
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(scratch_, unit);
    return {};
  }
  // A leading surrogate: only a trailing one, as another escape, completes it.
  for (const char expected : {'\\', 'u'}) {
    if (p == end) return fail(error_at(text_.size(), "EOF while parsing a string"));
    if (*p++ != expected) return fail(error_at(p - base, "unexpected end of hex escape"));
  }
  auto second = read_hex4(p);
  if (!second) return fail(std::move(second.error()));
  const unsigned trail = *second;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail(error_at(p - base, "lone leading surrogate in hex escape"));
  append_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
  return {};
}

}  // namespace marlune::codec
