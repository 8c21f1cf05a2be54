// UTF-8 sequence checks and encoding shared by the readers, the error texts
// and the charset decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marlune::codec {

// What a lead byte starts: the length of its sequence (0 for a byte that
// starts none) and the range its second byte must fall in, which excludes
// overlong forms, surrogates and code points beyond U+10FFFF. Later bytes are
// 0x80 to 0xBF.
struct Utf8Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0 when the
// bytes there are not one: overlongs, surrogates and code points beyond
// U+10FFFF are refused, as is a sequence cut off by `end`.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const Utf8Lead lead = utf8_lead(byte(0));
  if (lead.length <= 1) return lead.length;
  if (static_cast<std::size_t>(end - p) < lead.length) return 0;
  if (byte(1) < lead.low || byte(1) > lead.high) return 0;
  for (std::size_t k = 2; k < lead.length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return lead.length;
}

// Appends the UTF-8 bytes of a code point.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace marlune::codec
