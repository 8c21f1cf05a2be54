// Small value types carried by field values: a UTC instant, a UUID, an exact
// decimal and a duration, each with its fixed text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace marlune::types {

// A UTC instant with nanosecond precision: seconds since the Unix epoch
// (negative before 1970) and the nanoseconds within that second.
struct DateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static DateTime now();
  // Calendar fields to an instant; nullopt when a field is out of range.
  static std::optional<DateTime> from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                            unsigned minute, unsigned second, std::uint32_t nanos);
  // RFC 3339 with an offset ("Z", "z" or "+hh:mm"); "T", "t" or a space
  // between date and time; converted to UTC. A leap second (second 60) reads
  // as the first second of the next minute.
  static codec::Result<DateTime> parse(std::string_view text);

  // "2024-05-01T12:00:00Z"; a fraction of 3, 6 or 9 digits only when the
  // nanoseconds are not zero; a year outside 0..9999 carries its sign.
  std::string to_string() const;
  void append_to(std::string& out) const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36-character hyphenated form, either case.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;  // lower-case hyphenated

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// An exact decimal: a 96-bit unsigned mantissa, a sign and a scale 0..28;
// value = mantissa x 10^-scale.
struct Decimal {
  static constexpr unsigned __int128 kMaxMantissa = (static_cast<unsigned __int128>(1) << 96) - 1;
  static constexpr std::uint8_t kMaxScale = 28;

  // The mantissa is kept in two words so that the type stays 8-byte aligned
  // and a field value holding it stays small.
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  bool negative = false;
  std::uint8_t scale = 0;

  unsigned __int128 mantissa() const { return static_cast<unsigned __int128>(high) << 64 | low; }
  // Caller keeps the value within kMaxMantissa.
  void set_mantissa(unsigned __int128 m) {
    low = static_cast<std::uint64_t>(m);
    high = static_cast<std::uint32_t>(m >> 64);
  }

  // Plain decimal text ("-12.50", "3"), no exponent; refuses more than 28
  // fraction digits or a mantissa beyond 96 bits.
  static std::optional<Decimal> parse(std::string_view text);
  // Integer digits (a single 0 when none), then exactly `scale` fraction digits.
  std::string to_string() const;

  friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace marlune::types
