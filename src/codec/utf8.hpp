// UTF-8 sequence checks shared by the readers and the error texts.
#pragma once

#include <cstddef>

namespace marlune::codec {

// Length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0 when the
// bytes there are not one: overlongs, surrogates and code points beyond
// U+10FFFF are refused, as is a sequence cut off by `end`.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte excludes overlongs and surrogates
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

}  // namespace marlune::codec
