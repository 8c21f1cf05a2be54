#include "codec/json_to_msgpack.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/json_reader.hpp"
#include "codec/json_scan.hpp"
#include "codec/pack_buffer.hpp"
#include "codec/utf8.hpp"

namespace marlune::codec {

namespace {

// The usual path: one pass over the text straight into the buffer. It takes
// the JSON the cursor takes, and reads every number the way the cursor does
// (the same exact path, else std::from_chars of the same text); anything it
// is not sure of (a syntax error, a number out of range or of more than 19
// digits, nesting at the limit) makes it give up, and the cursor then reads
// the text again and decides.
class FastTranscoder {
 public:
  FastTranscoder(std::string_view text, PackBuffer& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool records() {
    blank();
    if (!literal('[')) return false;
    return array(1, true) && finished();
  }
  bool any() {
    blank();
    return value(0) && finished();
  }

 private:
  bool finished() {
    blank();
    return p_ == end_;
  }

  // Compact text has no blanks: one comparison says so.
  void blank() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  bool literal(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool word(std::string_view rest) {
    if (static_cast<std::size_t>(end_ - p_) < rest.size() || std::memcmp(p_, rest.data(), rest.size()) != 0)
      return false;
    p_ += rest.size();
    return true;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': return string();
      case '{': return object(depth + 1);
      case '[': return array(depth + 1, false);
      case 't': return word("rue") && (out_.boolean(true), true);
      case 'f': return word("alse") && (out_.boolean(false), true);
      case 'n': return word("ull") && (out_.nil(), true);
      case '-': return number(p_ - 1, true);
      default: --p_; return number(p_, false);
    }
  }

  // After '[': `depth` counts the open containers, this one included.
  bool array(int depth, bool of_records) {
    if (depth > static_cast<int>(kMaxDepth)) return false;
    const std::size_t header = out_.open32(false);
    std::uint32_t count = 0;
    blank();
    if (!literal(']')) {
      for (;;) {
        blank();
        if (of_records) {
          if (!literal('{') || !object(depth + 1)) return false;
        } else if (!value(depth)) {
          return false;
        }
        ++count;
        blank();
        if (literal(']')) break;
        if (!literal(',')) return false;
      }
    }
    out_.close32(header, count);
    return true;
  }

  // After '{'.
  bool object(int depth) {
    if (depth > static_cast<int>(kMaxDepth)) return false;
    const std::size_t header = out_.open32(true);
    std::uint32_t count = 0;
    blank();
    if (!literal('}')) {
      for (;;) {
        blank();
        if (!literal('"') || !string()) return false;
        blank();
        if (!literal(':')) return false;
        blank();
        if (!value(depth)) return false;
        ++count;
        blank();
        if (literal('}')) break;
        if (!literal(',')) return false;
      }
    }
    out_.close32(header, count);
    return true;
  }

  // After the opening quote. Plain text (ASCII without escapes) is copied
  // into the output while it is scanned; text with escapes or bytes beyond
  // ASCII is checked and decoded into scratch_ first.
  bool string() {
    const char* const start = p_;
    const char* p = plain_string(start);
    if (p == nullptr) return true;
    scratch_.assign(start, p);
    for (;;) {
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        if (!escape(++p)) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t length = utf8_sequence_length(p, end_);
        if (length == 0) return false;
        scratch_.append(p, length);
        p += length;
      }
      const char* run = p;
      p = find_string_special(p, end_);
      scratch_.append(run, p);
    }
    if (scratch_.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    out_.str(scratch_);
    p_ = p + 1;
    return true;
  }

  // Copies plain text (ASCII without quote, backslash or control bytes)
  // from `p` to `to` up to the first byte that is not; returns that byte's
  // place, or `end` when there is none. Bytes past it may be copied too.
  static const char* copy_plain(const char* p, const char* end, char*& to) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while sixteen are left: bytes below 0x20 and
    // above 0x7f are both below 0x20 as signed bytes.
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
      const __m128i quote_or_backslash =
          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
      const int mask = _mm_movemask_epi8(_mm_or_si128(quote_or_backslash, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
      if (mask != 0) {
        const int at = std::countr_zero(static_cast<unsigned>(mask));
        to += at;
        return p + at;
      }
      p += 16;
      to += 16;
    }
#endif
    while (p != end && !is_string_special(static_cast<unsigned char>(*p))) *to++ = *p++;
    return p;
  }

  // The text from `start` on, when it is plain up to its closing quote:
  // copied into the output one byte past where its header goes, the header
  // written (the text moved when the header takes more than one byte), and
  // nullptr returned. Otherwise nothing is written and the place of the
  // first byte that is not plain text is returned (end_ when cut short).
  const char* plain_string(const char* start) {
    char* const head = out_.room(static_cast<std::size_t>(end_ - start) + 5);
    char* to = head + 1;
    const char* const p = copy_plain(start, end_, to);
    const auto n = static_cast<std::size_t>(p - start);
    if (p == end_ || *p != '"' || n > std::numeric_limits<std::uint32_t>::max()) return p;
    if (n <= 31) {
      *head = static_cast<char>(0xa0 | n);
      out_.advance(n + 1);
    } else {
      const std::size_t header = n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
      std::memmove(head + header, head + 1, n);
      out_.str_header(n);  // at `head`, which the text now follows
      out_.advance(n);
    }
    p_ = p + 1;
    return nullptr;
  }

  bool hex4(const char*& p, unsigned& unit) {
    if (end_ - p < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(p[k]);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<unsigned>(digit);
    }
    p += 4;
    return true;
  }

  // After the backslash.
  bool escape(const char*& p) {
    if (p == end_) return false;
    switch (*p++) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit;
    if (!hex4(p, unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(scratch_, unit);
      return true;
    }
    unsigned trail;
    if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
    p += 2;
    if (!hex4(p, trail) || trail < 0xDC00 || trail > 0xDFFF) return false;
    append_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    return true;
  }

  static bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // `start` is the number's first byte (its '-' when negative); p_ is past the sign.
  bool number(const char* start, bool negative) {
    const char* p = p_;
    if (p == end_ || !digit(*p)) return false;
    std::uint64_t significand = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
      if (p != end_ && digit(*p)) return false;
      digits = 1;
    } else {
      for (; p != end_ && digit(*p); ++p, ++digits) significand = significand * 10 + static_cast<unsigned>(*p - '0');
      if (digits > 19) return false;  // the cursor's wide-integer rules: left to it
    }
    const bool fraction = p != end_ && *p == '.';
    const bool exponent_part = p != end_ && (*p == 'e' || *p == 'E');
    if (!fraction && !exponent_part) {
      p_ = p;
      if (!negative) {
        out_.u64(significand);
      } else if (significand == 0) {
        out_.f64(-0.0);  // i64 has no negative zero; the float keeps the sign
      } else if (significand <= (std::uint64_t{1} << 63)) {
        out_.i64(static_cast<std::int64_t>(0 - significand));
      } else {
        out_.f64(-static_cast<double>(significand));
      }
      return true;
    }
    // The cursor's exact path: digits kept while the significand has room,
    // each fraction digit lowering the exponent.
    bool exact = true;
    long long exponent = 0;
    if (fraction) {
      const char* const first = ++p;
      for (; p != end_ && digit(*p); ++p) {
        if (exact && significand <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          significand = significand * 10 + static_cast<unsigned>(*p - '0');
          --exponent;
        } else {
          exact = false;
        }
      }
      if (p == first) return false;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negative_exponent = false;
      if (p != end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
      if (p == end_ || !digit(*p)) return false;
      long long value = 0;
      for (; p != end_ && digit(*p); ++p)
        if (value < 1'000'000) value = value * 10 + (*p - '0');
      exponent += negative_exponent ? -value : value;
    }
    p_ = p;
    if (exact && significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      double value = static_cast<double>(significand);
      value = exponent < 0 ? value / kExactPowersOfTen[-exponent] : value * kExactPowersOfTen[exponent];
      out_.f64(negative ? -value : value);
      return true;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(start, p, value);
    if (ec != std::errc() || ptr != p) return false;  // out of range included: the cursor's to report or round
    out_.f64(value);
    return true;
  }

  const char* p_;
  const char* const end_;
  PackBuffer& out_;
  std::string scratch_;
};

// The careful path, through the JSON text cursor: its errors are the reader's.
class CursorTranscoder {
 public:
  CursorTranscoder(std::string_view text, PackBuffer& out) : cursor_(text), out_(out) {}

  Result<void> document(bool records) {
    auto top = cursor_.next();
    if (!top) return fail(std::move(top.error()));
    if (records && top->kind != Kind::Array) return fail(kNotRecords);
    if (auto written = value(*top, records); !written) return written;
    return cursor_.finish();
  }

 private:
  static constexpr const char* kNotRecords = "not a list of records";

  // `records`: the top array, whose items must be objects.
  Result<void> value(const Token& t, bool records = false) {
    switch (t.kind) {
      case Kind::String: out_.str(t.text); return {};
      case Kind::UInt: out_.u64(t.u); return {};
      case Kind::Int: out_.i64(t.i); return {};
      case Kind::Float: out_.f64(t.f); return {};
      case Kind::Bool: out_.boolean(t.boolean); return {};
      case Kind::Null: out_.nil(); return {};
      case Kind::Array: return container(false, records);
      case Kind::Map: return container(true, false);
      case Kind::Bytes:
      case Kind::Ext: break;  // JSON text has neither
    }
    return fail("unexpected token");
  }

  Result<void> container(bool map, bool of_records) {
    const std::size_t header = out_.open32(map);
    std::uint64_t count = 0;
    for (;;) {
      auto more = cursor_.more();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (map) {
        auto key = cursor_.next();
        if (!key) return fail(std::move(key.error()));
        out_.str(key->text);
      }
      auto item = cursor_.next();
      if (!item) return fail(std::move(item.error()));
      if (of_records && item->kind != Kind::Map) return fail(kNotRecords);
      if (auto written = value(*item); !written) return written;
      if (++count > std::numeric_limits<std::uint32_t>::max()) return fail("container too long for MessagePack");
    }
    out_.close32(header, static_cast<std::uint32_t>(count));
    return {};
  }

  JsonTextCursor cursor_;
  PackBuffer& out_;
};

// MessagePack is rarely longer than the text it comes from: one allocation.
std::size_t expected_size(std::string_view text) { return text.size() + text.size() / 8 + 16; }

Result<std::string> transcode(std::string_view text, bool records) {
  if (auto fast = json_to_msgpack_fast(text, records)) return std::move(*fast);
  PackBuffer out(expected_size(text));
  CursorTranscoder careful(text, out);
  if (auto done = careful.document(records); !done) return fail(std::move(done.error()));
  return out.take();
}

}  // namespace

std::optional<std::string> json_to_msgpack_fast(std::string_view text, bool records) {
  PackBuffer out(expected_size(text));
  FastTranscoder fast(text, out);
  if (records ? fast.records() : fast.any()) return out.take();
  return std::nullopt;
}

Result<std::string> json_to_msgpack(std::string_view text) { return transcode(text, false); }

Result<std::string> json_records_to_msgpack(std::string_view text) { return transcode(text, true); }

}  // namespace marlune::codec
