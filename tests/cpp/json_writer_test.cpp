// JsonTextWriter: compact structure, string escaping, float texts that read
// back exactly, and the buffer a writer appends to.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "codec/token.hpp"

namespace marlune::codec {
namespace {

// Writes one f64 through a fresh writer and returns its text.
std::string written_float(double value) {
  JsonTextWriter writer;
  writer.f64(value);
  return writer.take();
}

// The digits are the shortest that read back exactly; the point sits among
// them for decimal exponents -5 to 15, and outside that range the exponent is
// written bare: no plus sign, no leading zeros.
TEST(JsonWriterFloats, ShortestTextKeepsAFractionOnWholeValues) {
  // The edges of the plain range: 1e-5 and 1e15 stay plain, while 1e-6 and 1e16 switch to an
  // exponent; NaN and both infinities are written as null.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {100000.0, "100000.0"},
      {123456789012.0, "123456789012.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-1234.5678, "-1234.5678"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e15, "1000000000000000.0"},
      {999999999999999.9, "999999999999999.9"},
      {1e16, "1e16"},
      {1.2345678901234567e19, "1.2345678901234567e19"},  // plain would be shorter, yet it is past 1e16
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001234, "0.0001234"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e21, "1e21"},
      {-1e21, "-1e21"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(written_float(value), text) << value;
}

TEST(JsonWriterFloats, FloatTextNamesNonFiniteValues) {
  // Unlike the writer, float_text names non-finite values instead of writing null, while a finite
  // value keeps the writer's form, as 3.0 shows.
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_text(3.0), "3.0");
}

TEST(JsonWriterFloats, EveryFiniteFloatReadsBackBitForBit) {
  std::mt19937_64 random(7);
  for (int n = 0; n < 20000; ++n) {
    // Random bit patterns cover every exponent and sign; NaN and infinity patterns are skipped.
    // Each text must read back as a Float token, whole values included, with the identical bits,
    // so -0.0 must keep its sign.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = written_float(value);
    JsonTextCursor cursor(text);
    auto token = cursor.next();
    ASSERT_TRUE(token) << text;
    ASSERT_EQ(token->kind, Kind::Float) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(token->f), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

// The quick text of the request-body writers against the laid-out one, on
// arbitrary bit patterns, on decimals of every length near one, and on the
// integers around 1e16 and 2^53 where the plain form stops.
TEST(JsonWriterFloats, QuickTextIsTheLaidOutText) {
  // 9007199254740993.0 is 2^53 + 1, which has no exact double and rounds to 2^53; together with
  // 1e16 and the 16- and 17-digit integers it sits where the plain form stops.
  std::vector<double> values = {0.0, -0.0, 1.0, 100000.0, 1e15, 1e16, 9007199254740991.0, 9007199254740993.0,
                                1234567890123456.0, 12345678901234568.0, 0.001, 0.0001, 1e-5, 1.5e-6, -0.5};
  std::mt19937_64 random(13);
  for (int n = 0; n < 20000; ++n) {
    const double bits = std::bit_cast<double>(random());
    if (std::isfinite(bits)) values.push_back(bits);
    std::string literal = std::to_string(1 + random() % 9);
    for (int d = static_cast<int>(random() % 17); d > 0; --d) literal += static_cast<char>('0' + random() % 10);
    // A literal of 1 to 17 digits with an exponent from -12 to 17, so the values cluster near one
    // in decimal terms.
    literal += "e" + std::to_string(static_cast<int>(random() % 30) - 12);
    double near_one = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), near_one);
    values.push_back(n % 2 != 0 ? -near_one : near_one);
    // Integers below 1e17 straddle 1e16, the point where plain notation gives way to the exponent.
    values.push_back(static_cast<double>(random() % 100000000000000000ull));
  }
  for (const double value : values) {
    // Both functions fill a buffer of kFloatTextMax characters and return the end pointer; the two
    // texts must match byte for byte.
    char quick[kFloatTextMax], laid_out[kFloatTextMax];
    const std::string_view a(quick, static_cast<std::size_t>(write_json_float(quick, value) - quick));
    const std::string_view b(laid_out, static_cast<std::size_t>(write_float_text(laid_out, value) - laid_out));
    ASSERT_EQ(a, b) << value;
  }
}

// Values near one, where most floats are: the notation follows the decimal
// exponent of the first digit, and the digits are the shortest there are.
TEST(JsonWriterFloats, NotationFollowsTheExponentAndDigitsStayShortest) {
  std::mt19937_64 random(11);
  for (int n = 0; n < 20000; ++n) {
    const int digits = 1 + static_cast<int>(random() % 17);
    // The decimal exponent of the first digit is scale + digits - 1, so with 1 to 17 digits and
    // scales from -10 to 17 it ranges from -10 to 33 and crosses both edges of the plain range.
    const int scale = static_cast<int>(random() % 28) - 10;
    std::string literal = std::to_string(1 + random() % 9);
    for (int d = 1; d < digits; ++d) literal += static_cast<char>('0' + random() % 10);
    literal += "e" + std::to_string(scale);
    double value = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (n % 2 != 0) value = -value;

    const std::string text = written_float(value);
    char scientific[64];
    // to_chars in scientific format without a precision gives the shortest digits that read back
    // exactly, and atoi reads its exponent, for example -6 from "1.5e-06".
    const char* end = std::to_chars(scientific, scientific + 64, value, std::chars_format::scientific).ptr;
    const std::string_view shortest(scientific, static_cast<std::size_t>(end - scientific));
    const std::string exponent_text(shortest.substr(shortest.find('e') + 1));
    const int exponent = std::atoi(exponent_text.c_str());
    const bool plain = exponent >= -5 && exponent <= 15;
    EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    std::string kept, expected;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') kept += c;
    for (char c : shortest.substr(0, shortest.find('e')))
      if (c >= '0' && c <= '9') expected += c;
    // The same significant digits, whatever zeros the notation adds.
    for (std::string* d : {&kept, &expected}) {
      // Dropping leading and trailing zeros leaves only the significant digits: "0.00001" keeps
      // "000001", which becomes "1", the same as "1e-05", whose digits before the 'e' are just
      // "1".
      d->erase(0, d->find_first_not_of('0'));
      d->erase(d->find_last_not_of('0') + 1);
    }
    EXPECT_EQ(kept, expected) << text << " against " << shortest;
    // A whole value in plain form must keep a ".0" fraction, as 100.0 does.
    if (plain && value == std::trunc(value)) {
      EXPECT_TRUE(text.ends_with(".0")) << text;
    }
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
  }
}

TEST(JsonWriterStrings, MinimalEscaping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    write_json_string(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(JsonWriterStructure, SeparatorsAreTheWritersJob) {
  JsonTextWriter w;
  // The counts passed to begin calls never appear in the output; the writer places commas and
  // colons itself, field writes a key just as key does, and bytes, even empty ones, come out as an
  // array of numbers.
  w.begin_map(6);
  w.key("a");
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.key("b");
  w.begin_array(4);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.null();
  w.boolean(true);
  w.begin_array(0);
  w.end_array();
  w.end_array();
  w.key("c");
  w.begin_map(0);
  w.end_map();
  w.key("d");
  const std::uint8_t raw[] = {0, 127, 255};
  w.bytes(raw);
  w.field("e");
  w.begin_struct(1);
  w.field("f");
  w.string("x\"");
  w.end_struct();
  w.key("g");
  w.bytes({});
  w.end_map();
  EXPECT_EQ(w.take(),
            R"({"a":18446744073709551615,"b":[-9223372036854775808,null,true,[]],"c":{},"d":[0,127,255],)"
            R"("e":{"f":"x\""},"g":[]})");
}

TEST(JsonWriterStructure, AppendsToTheGivenBuffer) {
  std::string out = "prefix:";
  // Given a buffer, the writer appends after what is already there instead of clearing it.
  JsonTextWriter writer(out);
  writer.begin_array(2);
  writer.u64(1);
  writer.u64(2);
  writer.end_array();
  EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JsonWriterStructure, CopiesAndMovesWriteIntoTheirOwnBuffer) {
  JsonTextWriter first;
  first.begin_array(2);
  first.u64(1);
  // The copy takes both the text so far and the pending-comma state, so it writes ",2" after "[1"
  // into its own buffer; the moved-to writer keeps the original's "[1" and closes it alone.
  JsonTextWriter copy = first;
  copy.u64(2);
  copy.end_array();
  JsonTextWriter moved = std::move(first);
  moved.end_array();
  EXPECT_EQ(copy.take(), "[1,2]");
  EXPECT_EQ(moved.take(), "[1]");
}

}  // namespace
}  // namespace marlune::codec
