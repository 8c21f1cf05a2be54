// Scanning steps shared by the JSON text readers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/utf8.hpp"

namespace marlune::codec {

// Bytes that end a run of plain string content: quote, backslash, control
// characters and the start of a multi-byte UTF-8 sequence.
inline bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

namespace detail {
// The first byte in [p, end) that is '"', '\\' or a control character, or
// also one of 0x80 and above when `stop_at_high`; end when there is none.
// Eight bytes per step over the long plain runs that make up most text.
template <bool stop_at_high, class Stops>
inline const char* find_first_stop(const char* p, const char* end, Stops stops) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // Each term flags its bytes exactly at its lowest hit (a borrow can only
      // add false hits above a true one), so the lowest flag of the union is a
      // true stop. Bytes >= 0x80 are masked out of the control test (~x).
      std::uint64_t flags =
          has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
      if constexpr (stop_at_high) flags |= x & kHigh;
      if (flags != 0) return p + (std::countr_zero(flags) >> 3);
      p += 8;
    }
  }
  while (p < end && !stops(static_cast<unsigned char>(*p))) ++p;
  return p;
}
}  // namespace detail

// The first string-special byte in [p, end), or end.
inline const char* find_string_special(const char* p, const char* end) {
  return detail::find_first_stop<true>(p, end, is_string_special);
}

// Bytes a JSON string literal must escape.
inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte in [p, end) that needs an escape, or end (UTF-8 passes).
inline const char* find_escape(const char* p, const char* end) {
  return detail::find_first_stop<false>(p, end, needs_escape);
}

// Exactly representable powers of ten: a significand below 2^53 scaled by one
// of them is correctly rounded by a single multiplication or division.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace marlune::codec
