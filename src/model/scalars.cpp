/*
 * Parses and prints the fixed text forms of the scalar types: RFC 3339 instants, hyphenated UUIDs
 * and plain decimals. Instants pass through a count of days since 1970-01-01. days_from_civil and
 * civil_from_days convert between that count and a calendar date, and from_civil checks each field
 * and builds the seconds. parse reads the text with Scanner and then applies the offset, and
 * append_to splits the seconds back into a day and a time of day. Uuid and Decimal parsing give
 * nullopt on any bad input, while DateTime parsing gives a codec error with a reason.
 */
#include "model/scalars.hpp"

#include <chrono>
#include <cstdio>

namespace marlune::types {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so the leap day ends a year, and January and February count with
  // the year before. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // x 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division, so a negative year falls in the era below it; each era is 400 years of 146097
  // days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11; (153 x month + 2) / 5 is the count of days before that
  // month in a March-based year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil. For day 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp
// 10, so month 1, day 1 and year 369 + 1600 + 1 = 1970.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Zero-pads on the left to width but never cuts: 7 at width 2 gives "07", and 12345 at width 4
// gives "12345". Twenty-four bytes hold the at most 20 digits of a 64-bit value.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// A small scanner for the fixed-width fields of an RFC 3339 text.
class Scanner {
 public:
  // Each method moves past a character only when it matches. After a failure the position sits on
  // the offending character, so at_end() tells a text that ran out from one with a wrong
  // character.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool digits(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view set) {
    if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

codec::Result<DateTime> bad(const char* why) { return codec::fail(std::string(why)); }

}  // namespace

DateTime DateTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Integer division truncates toward zero, so before 1970 the remainder is negative: -1 ns gives
  // secs 0 and rem -1, normalised to secs -1 and rem 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

std::optional<DateTime> DateTime::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::uint32_t nanos) {
  // The year bound keeps the seconds arithmetic far from overflow.
  if (year < -262'143 || year > 262'142) return std::nullopt;
  // The month test runs before days_in_month, which indexes its table by month - 1.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59 || nanos >= 1'000'000'000) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  return DateTime{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

codec::Result<DateTime> DateTime::parse(std::string_view text) {
  Scanner s(text);
  unsigned year, month, day, hour, minute, second;
  // Exactly four year digits and no sign, so only years 0000..9999 read. Every failed check picks
  // its message by whether the scanner stopped at the end of the text.
  if (!s.digits(4, year)) return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
  if (!s.literal('-') || !s.digits(2, month) || !s.literal('-') || !s.digits(2, day))
    return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
  if (!s.one_of("Tt "))
    return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
  if (!s.digits(2, hour) || !s.literal(':') || !s.digits(2, minute) || !s.literal(':') || !s.digits(2, second))
    return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
  std::uint32_t nanos = 0;
  // Example: ".5" reads 5 with count 1, and the loop below scales it by 10 eight times to
  // 500000000.
  if (s.literal('.')) {
    int count = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      // Digits past the ninth are below a nanosecond and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  // Example: 12:00:00+05:30 gives an offset of 19800 seconds, and subtracting it yields 06:30:00
  // UTC.
  if (!s.one_of("Zz")) {
    const char sign = s.peek();
    if (sign != '+' && sign != '-')
      return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
    s.advance();
    unsigned oh, om;
    if (!s.digits(2, oh) || !s.literal(':') || !s.digits(2, om))
      return bad(s.at_end() ? "premature end of input" : "input contains invalid characters");
    if (oh > 23 || om > 59) return bad("input is out of range");
    offset_seconds = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (!s.at_end()) return bad("trailing input");
  // RFC 3339 allows a leap second, second 60. An instant here has no room for
  // it, so it reads as the second after the 59th: the first of the next
  // minute (23:59:60 is the next day's 00:00:00), its fraction kept.
  const bool leap_second = second == 60;
  // from_civil rejects second 60, so the leap second is built as 59 and the extra second is added
  // below. A second of 61 or more reaches from_civil unchanged and fails there.
  auto local = from_civil(year, month, day, hour, minute, leap_second ? 59 : second, nanos);
  if (!local) return bad("input is out of range");
  local->unix_seconds += (leap_second ? 1 : 0) - offset_seconds;
  return *local;
}

void DateTime::append_to(std::string& out) const {
  // Floor division by the day length keeps the time of day from going negative: -1 gives day -1
  // and 86399 seconds, that is 1969-12-31T23:59:59Z.
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / kSecondsPerDay
                                              : -((-unix_seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const std::int64_t secs_of_day = unix_seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  if (date.year < 0) {
    out.push_back('-');
    append_digits(out, static_cast<std::uint64_t>(-date.year), 4);
  } else if (date.year > 9999) {
    out.push_back('+');
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(secs_of_day % 60), 2);
  if (nanos != 0) {
    out.push_back('.');
    // The shortest of 3, 6 or 9 digits that holds the value exactly: 250000000 gives .250, 1000
    // gives .000001, and 1500 gives .000001500.
    if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
    else append_digits(out, nanos, 9);
  }
  out.push_back('Z');
}

std::string DateTime::to_string() const {
  std::string out;
  out.reserve(32);
  append_to(out);
  return out;
}

// Hyphens must sit at offsets 8, 13, 18 and 23. The other 32 characters are hex pairs, each
// filling one of the 16 bytes in order.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

// A leading sign, then digits with at most one point; a second point is no digit and fails.
// Examples: "12.50" gives mantissa 1250 and scale 2, ".5" gives 5 and scale 1, "5." gives 5 and
// scale 0, and "-" or "." give nullopt.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
  bool any_digit = false;
  bool in_fraction = false;
  unsigned __int128 mantissa = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any_digit = true;
    mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the 128-bit value never goes past 96 bits times ten plus nine
    // and cannot wrap.
    if (mantissa > kMaxMantissa) return std::nullopt;
    if (in_fraction && ++d.scale > kMaxScale) return std::nullopt;
  }
  if (!any_digit) return std::nullopt;
  d.set_mantissa(mantissa);
  return d;
}

// Example: mantissa 5 with scale 2 fills the digits 5, 0, 0 and prints 0.05; mantissa 1250 with
// scale 2 prints 12.50.
std::string Decimal::to_string() const {
  // Digits of the mantissa, least significant first.
  char digits[40];
  int n = 0;
  unsigned __int128 m = mantissa();
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  while (n <= scale) digits[n++] = '0';  // at least one integer digit
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + 2);
  if (negative) out.push_back('-');
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(digits[i]);
    if (i == scale && scale > 0) out.push_back('.');
  }
  return out;
}

}  // namespace marlune::types
