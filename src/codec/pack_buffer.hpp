// An output buffer for the direct writers: room is made once per value and the
// bytes are stored through a pointer, with none of std::string's per-byte
// bookkeeping. MessagePack forms are written exactly as MsgpackWriter writes
// them (the shortest integer and length encodings, float 64 for every float)
// and JSON forms exactly as JsonTextWriter writes them, so the same values
// give the same bytes either way.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/json_scan.hpp"
#include "codec/json_writer.hpp"
#include "codec/token.hpp"

namespace marlune::codec {

class PackBuffer {
 public:
  explicit PackBuffer(std::size_t expected = 256) { grow(expected); }
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;

  // Room for `n` more bytes; the pointer is valid until the next call.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(std::size_t n) { p_ += n; }
  void byte(std::uint8_t b) {
    room(1);
    *p_++ = static_cast<char>(b);
  }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  // At most kSmall bytes from a source that can be read kSmall bytes far:
  // one fixed-size copy.
  static constexpr std::size_t kSmall = 64;
  void append_small(const char* source, std::size_t n) {
    std::memcpy(room(kSmall), source, kSmall);
    p_ += n;
  }
  // The same after a comma when `comma`: one room check for both.
  void comma_and_small(bool comma, const char* source, std::size_t n) {
    char* p = room(kSmall + 1);
    *p = ',';
    p += comma ? 1 : 0;
    std::memcpy(p, source, kSmall);
    p_ = p + n;
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - buffer_.data()); }
  // Drops what was written after `offset`.
  void truncate(std::size_t offset) { p_ = buffer_.data() + offset; }
  char* at(std::size_t offset) { return buffer_.data() + offset; }

  std::string take() {
    buffer_.resize(size());
    p_ = end_ = nullptr;
    return std::move(buffer_);
  }

  // --- MessagePack forms

  void nil() { byte(0xc0); }
  void boolean(bool b) { byte(b ? 0xc3 : 0xc2); }
  void u64(std::uint64_t v) {
    if (v <= 0x7f) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return tagged(0xcc, v, 1);
    if (v <= 0xffff) return tagged(0xcd, v, 2);
    if (v <= 0xffff'ffff) return tagged(0xce, v, 4);
    tagged(0xcf, v, 8);
  }
  void i64(std::int64_t v) {
    if (v >= 0) return u64(static_cast<std::uint64_t>(v));
    if (v >= -32) return byte(static_cast<std::uint8_t>(v));
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= INT8_MIN) return tagged(0xd0, bits, 1);
    if (v >= INT16_MIN) return tagged(0xd1, bits, 2);
    if (v >= INT32_MIN) return tagged(0xd2, bits, 4);
    tagged(0xd3, bits, 8);
  }
  void f64(double v) { tagged(0xcb, std::bit_cast<std::uint64_t>(v), 8); }
  // Lengths beyond 32 bits are the caller's to refuse.
  void str_header(std::size_t n) {
    if (n <= 31) return byte(static_cast<std::uint8_t>(0xa0 | n));
    if (n <= 0xff) return tagged(0xd9, n, 1);
    if (n <= 0xffff) return tagged(0xda, n, 2);
    tagged(0xdb, n, 4);
  }
  void str(std::string_view s) {
    str_header(s.size());
    append(s);
  }
  void array_header(std::size_t n) { container_header(0x90, 0xdc, 0xdd, n); }
  void map_header(std::size_t n) { container_header(0x80, 0xde, 0xdf, n); }
  // The array header written at `at` for `written` items, rewritten for
  // `count` (a list that changed while it was written), moving what follows
  // when the header's length changes.
  void recount_array(std::size_t at, std::size_t written, std::size_t count) {
    PackBuffer header(16);
    header.array_header(count);
    const std::size_t old_length = header_length(written);
    const std::size_t new_length = header.size();
    const std::size_t body = size() - at - old_length;
    if (new_length > old_length) room(new_length - old_length);
    char* base = buffer_.data() + at;
    std::memmove(base + new_length, base + old_length, body);
    std::memcpy(base, header.buffer_.data(), new_length);
    p_ = base + new_length + body;
  }
  // A 32-bit array or map header whose count is filled in later.
  std::size_t open32(bool map) {
    const std::size_t at = size();
    tagged(map ? 0xdf : 0xdd, 0, 4);
    return at;
  }
  void close32(std::size_t at, std::uint32_t count) {
    char* p = buffer_.data() + at + 1;
    for (int i = 3; i >= 0; --i, count >>= 8) p[i] = static_cast<char>(count & 0xffu);
  }

  // --- JSON text forms

  void json_literal(std::string_view s) { append(s); }
  // Plain text is copied eight bytes at a time while it is checked (the last
  // word overlapping the one before); text that needs an escape is written by
  // write_json_string.
  void json_string(std::string_view s) {
    const std::size_t n = s.size();
    char* const out = room(n + 2);
    const char* const src = s.data();
    char* const dst = out + 1;
    bool plain = true;
#if defined(__SSE2__)
    if (n >= 16) {
      int flags = 0;
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) flags |= copy_block(src + i, dst + i);
      if (i < n) flags |= copy_block(src + n - 16, dst + n - 16);
      plain = flags == 0;
    } else
#endif
    if (n >= 8) {
      std::uint64_t flags = 0;
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) flags |= copy_word(src + i, dst + i);
      if (i < n) flags |= copy_word(src + n - 8, dst + n - 8);
      plain = flags == 0;
    } else if (n >= 4) {
      plain = (copy_quad(src, dst) | copy_quad(src + n - 4, dst + n - 4)) == 0;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        plain = plain && !needs_escape(static_cast<unsigned char>(src[i]));
        dst[i] = src[i];
      }
    }
    if (!plain) {
      std::string escaped;
      write_json_string(escaped, s);
      return append(escaped);
    }
    out[0] = '"';
    dst[n] = '"';
    p_ += n + 2;
  }
  template <class Integer>
  void json_integer(Integer v) {
    char* p = room(24);
    p_ = std::to_chars(p, p + 24, v).ptr;
  }
  // Non-finite floats are null.
  void json_f64(double v) {
    if (!std::isfinite(v)) return append("null");
    p_ = write_json_float(room(kFloatTextMax), v);
  }

 private:
#if defined(__SSE2__)
  // Copies sixteen bytes; nonzero when one of them needs a JSON escape.
  static int copy_block(const char* from, char* to) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control));
  }
#endif

  // Copies eight bytes; nonzero when one of them needs a JSON escape.
  static std::uint64_t copy_word(const char* from, char* to) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::uint64_t x;
    std::memcpy(&x, from, 8);
    std::memcpy(to, &x, 8);
    auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
  }

  // Copies four bytes; nonzero when one of them needs a JSON escape.
  static std::uint32_t copy_quad(const char* from, char* to) {
    constexpr std::uint32_t kOnes = 0x01010101u;
    constexpr std::uint32_t kHigh = 0x80808080u;
    std::uint32_t x;
    std::memcpy(&x, from, 4);
    std::memcpy(to, &x, 4);
    auto has_zero_byte = [](std::uint32_t v) { return (v - kOnes) & ~v & kHigh; };
    return has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
  }

  static std::size_t header_length(std::size_t count) { return count <= 15 ? 1 : count <= 0xffff ? 3 : 5; }

  void tagged(std::uint8_t tag, std::uint64_t value, unsigned width) {
    char* p = room(9);
    p[0] = static_cast<char>(tag);
    for (unsigned i = width; i > 0; --i, value >>= 8) p[i] = static_cast<char>(value & 0xffu);
    p_ += width + 1;
  }
  void container_header(std::uint8_t fix, std::uint8_t tag16, std::uint8_t tag32, std::size_t n) {
    if (n <= 15) return byte(static_cast<std::uint8_t>(fix | n));
    if (n <= 0xffff) return tagged(tag16, n, 2);
    tagged(tag32, n, 4);
  }

  // Doubles the room (at least `n` more bytes), without clearing what is
  // about to be overwritten.
  void grow(std::size_t n) {
    const std::size_t used = buffer_.empty() ? 0 : size();
    const std::size_t capacity = std::max(used + n, 2 * buffer_.size());
    buffer_.resize_and_overwrite(capacity, [](char*, std::size_t count) { return count; });
    p_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }

  std::string buffer_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace marlune::codec
