/*
 * Turns text bytes into UTF-8 without failing: decode_body takes the charset parameter from a
 * Content-Type value, decode_text lets a byte order mark override that label and picks the UTF-8,
 * single-byte or UTF-16 decoder, each writing U+FFFD for bytes it cannot map. append_utf8_lossy
 * can also take a stream piece by piece, holding back an unfinished final character.
 */
#include "codec/charset.hpp"

#include <array>
#include <cstdint>

#include "codec/utf8.hpp"

namespace marlune::codec {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

enum class Charset : std::uint8_t { Utf8, Ascii, Latin1, Windows1252, Utf16Le, Utf16Be };

// Only ASCII letters are lowered, so label matching never depends on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The labels servers use for the charsets decoded here. "utf-16" without a
// byte order mark is little-endian, as browsers read it.
Charset charset_of(std::string_view label) {
  struct Name {
    std::string_view label;
    Charset charset;
  };
  static constexpr Name names[] = {
      {"utf-8", Charset::Utf8},           {"utf8", Charset::Utf8},
      {"unicode-1-1-utf-8", Charset::Utf8},
      {"us-ascii", Charset::Ascii},       {"ascii", Charset::Ascii},
      {"ansi_x3.4-1968", Charset::Ascii}, {"iso646-us", Charset::Ascii},
      {"iso-8859-1", Charset::Latin1},    {"iso8859-1", Charset::Latin1},
      {"iso_8859-1", Charset::Latin1},    {"iso_8859-1:1987", Charset::Latin1},
      {"latin1", Charset::Latin1},        {"latin-1", Charset::Latin1},
      {"l1", Charset::Latin1},            {"iso-ir-100", Charset::Latin1},
      {"cp819", Charset::Latin1},         {"ibm819", Charset::Latin1},
      {"windows-1252", Charset::Windows1252}, {"cp1252", Charset::Windows1252},
      {"x-cp1252", Charset::Windows1252},
      {"utf-16le", Charset::Utf16Le},     {"utf-16be", Charset::Utf16Be},
      {"utf-16", Charset::Utf16Le},       {"ucs-2", Charset::Utf16Le},
      {"unicode", Charset::Utf16Le},
  };
  // A label must match a name whole and is compared as given, so blanks or quotes left around it
  // make it unknown.
  for (const auto& name : names)
    if (iequals(label, name.label)) return name.charset;
  return Charset::Utf8;
}

constexpr std::uint32_t kReplacementPoint = 0xFFFD;

// Windows-1252 at 0x80-0x9F; U+FFFD where the charset defines no character.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// One byte, one character: ASCII, ISO-8859-1 and windows-1252.
std::string decode_single_byte(std::string_view bytes, Charset charset) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    std::uint32_t cp = b;
    // Latin-1 keeps each byte as its code point, 0xE9 becoming U+00E9; windows-1252 differs only
    // at 0x80-0x9F, where byte 0x85 reads entry 5 of the table.
    if (b >= 0x80 && charset == Charset::Ascii) cp = kReplacementPoint;
    else if (b >= 0x80 && b <= 0x9F && charset == Charset::Windows1252) cp = kWindows1252High[b - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

// Surrogate pairs join into one character; a lone surrogate, and an odd byte
// at the end, are replaced.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Builds a 16-bit unit from two bytes in the chosen order: bytes 0x41 0x00 give 0x0041
  // little-endian and 0x4100 big-endian.
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    const std::uint32_t first = byte_at(bytes, i), second = byte_at(bytes, i + 1);
    return big_endian ? (first << 8 | second) : (second << 8 | first);
  };
  std::size_t i = 0;
  // The condition i + 1 < size stops before a final odd byte, which the check after the loop
  // replaces.
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
    } else if (u <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // For units 0xD83D then 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra i += 2
      // skips the low unit.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else {
      // One U+FFFD per unpaired unit; the unit after a high surrogate that was not a low one is
      // read afresh in the next round.
      out += kReplacement;
    }
  }
  if (i < bytes.size()) out += kReplacement;
  return out;
}

}  // namespace

std::size_t append_utf8_lossy(std::string_view in, std::string& out, bool final) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::size_t ascii = i;
    while (ascii < n && byte_at(in, ascii) < 0x80) ++ascii;
    out.append(in.data() + i, ascii - i);
    i = ascii;
    if (i == n) break;
    const Utf8Lead lead = utf8_lead(byte_at(in, i));
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    while (good < lead.length && i + good < n) {
      const std::uint8_t c = byte_at(in, i + good);
      // Only the second byte is checked against the lead's own range; later ones need a plain
      // continuation byte, 0x80-0xBF.
      const std::uint8_t low = good == 1 ? lead.low : 0x80;
      const std::uint8_t high = good == 1 ? lead.high : 0xBF;
      // The failing byte is not consumed, so it is tried again as a lead: a three-byte lead with a
      // good second byte followed by 0x41 gives one U+FFFD, then 'A'.
      if (c < low || c > high) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(in.data() + i, good);
      i += good;
    } else if (i + good == n && !final) {
      return i;  // the piece ends inside a character: the next one completes it
    } else {
      out += kReplacement;
      i += good;
    }
  }
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

std::optional<std::string> content_type_charset(std::string_view content_type) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto trim_end = [&](std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
  };
  std::size_t i = content_type.find(';');  // the media type itself holds no quotes
  const std::size_t n = content_type.size();
  while (i != std::string_view::npos && i < n) {
    while (i < n && (blank(content_type[i]) || content_type[i] == ';')) ++i;
    const std::size_t name_start = i;
    while (i < n && content_type[i] != '=' && content_type[i] != ';') ++i;
    const std::string_view name = trim_end(content_type.substr(name_start, i - name_start));
    if (i >= n || content_type[i] == ';') continue;  // a parameter without a value
    ++i;  // '='
    while (i < n && blank(content_type[i])) ++i;
    std::string value;
    if (i < n && content_type[i] == '"') {
      for (++i; i < n && content_type[i] != '"'; ++i) {
        // A backslash takes the next character literally, so "a\"b" reads as a"b; an unclosed
        // quote runs to the end.
        if (content_type[i] == '\\' && i + 1 < n) ++i;
        value.push_back(content_type[i]);
      }
      // Whatever follows the closing quote, up to the next ';', is not part of it.
      while (i < n && content_type[i] != ';') ++i;
    } else {
      const std::size_t value_start = i;
      while (i < n && content_type[i] != ';') ++i;
      value = trim_end(content_type.substr(value_start, i - value_start));
    }
    // The first charset parameter with a non-empty value wins; charset="" is passed over for a
    // later one.
    if (iequals(name, "charset") && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
  Charset charset = label ? charset_of(*label) : Charset::Utf8;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = Charset::Utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = Charset::Utf16Be;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = Charset::Utf16Le;
    bytes.remove_prefix(2);
  }
  switch (charset) {
    case Charset::Utf8: return utf8_lossy(bytes);
    case Charset::Ascii:
    case Charset::Latin1:
    case Charset::Windows1252: return decode_single_byte(bytes, charset);
    case Charset::Utf16Le: return decode_utf16(bytes, false);
    case Charset::Utf16Be: return decode_utf16(bytes, true);
  }
  // Reached only for a value outside the enumeration, since every enumerator returns in the
  // switch.
  return utf8_lossy(bytes);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // The owned string is kept alive in charset so the view passed to decode_text stays valid during
  // the call.
  const auto charset = content_type ? content_type_charset(*content_type) : std::nullopt;
  return decode_text(bytes, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
}

}  // namespace marlune::codec
