// JsonTextCursor: number kinds, strings and escapes, error texts with their
// positions, nesting, skipping, and the token texts shared by every format.
#include <gtest/gtest.h>

#include "support/token_log.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "codec/json_reader.hpp"
#include "codec/token.hpp"

namespace marlune::codec {
namespace {

// The one token of a document; its text is kept until the next call.
Token single_token(std::string_view text) {
  // Decoded string text lives in the cursor, so it is copied here. Each call overwrites the copy,
  // so a returned token's text stays valid only until the next call.
  static std::string kept_text;
  JsonTextCursor cursor(text);
  auto token = cursor.next();
  EXPECT_TRUE(token.has_value()) << text << ": " << token.error().to_string();
  // A failed read yields a default token, so the calling test reports one failure and goes on.
  if (!token) return {};
  // finish accepts only whitespace after the value, so each case must be exactly one token.
  auto end = cursor.finish();
  EXPECT_TRUE(end.has_value()) << text << ": " << end.error().to_string();
  kept_text = token->text;  // decoded text lives in the cursor, which ends here
  // The token's text now points at the static copy instead of the cursor's buffer.
  token->text = kept_text;
  return *token;
}

// Every token of a document, one word each; or the error text where reading stopped.
std::string token_log(std::string_view text) {
  JsonTextCursor cursor(text);
  // The log holds one word per token and, on failure, a ! followed by the error text, which
  // error_of cuts out.
  return testing::token_log(cursor);
}

std::string error_of(std::string_view text) {
  const std::string log = token_log(text);
  // Without a ! the document read cleanly, and the result starts with no error so that tests can
  // check for it by prefix.
  const auto bang = log.find('!');
  return bang == std::string::npos ? "no error: " + log : log.substr(bang + 1);
}

// ---------------------------------------------------------------------------
// Numbers

struct IntegerCase {
  std::string_view text;
  Kind kind;
  // u holds the value of UInt tokens and i that of Int tokens; the other field stays 0.
  std::uint64_t u;
  std::int64_t i;
};

TEST(JsonReaderNumbers, IntegersAreUnsignedSignedOrFloatByRange) {
  // A number without fraction or exponent is UInt when it is 0 or more and fits in 64 bits, even
  // above the signed maximum. It is Int when it is negative and at least the signed minimum.
  const IntegerCase cases[] = {
      {"0", Kind::UInt, 0, 0},
      {"7", Kind::UInt, 7, 0},
      {"9223372036854775807", Kind::UInt, 9223372036854775807ull, 0},
      {"9223372036854775808", Kind::UInt, 9223372036854775808ull, 0},
      {"10000000000000000000", Kind::UInt, 10000000000000000000ull, 0},
      {"18446744073709551615", Kind::UInt, 18446744073709551615ull, 0},
      {"-1", Kind::Int, 0, -1},
      {"-9223372036854775807", Kind::Int, 0, -9223372036854775807ll},
      {"-9223372036854775808", Kind::Int, 0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const Token t = single_token(c.text);
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.u, c.u) << c.text;
    EXPECT_EQ(t.i, c.i) << c.text;
    // Besides the parsed value, a number token keeps its exact source text.
    EXPECT_EQ(t.text, c.text) << "number tokens carry their source text";
  }
}

TEST(JsonReaderNumbers, FractionsExponentsAndHugeIntegersAreFloats) {
  // Integers just past either 64-bit bound, any fraction such as 1.0, and any exponent make a
  // Float. Results too small for a double become zero, and 4.9e-324 stays the smallest subnormal.
  const std::pair<std::string_view, double> cases[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"0.1", 0.1},
      {"1e3", 1000.0},
      {"1E+2", 100.0},
      {"-1.5e-3", -0.0015},
      {"1.0", 1.0},
      {"0e999999999", 0.0},
      {"1e-400", 0.0},  // below the smallest subnormal: zero, not an error
      {"3.141592653589793238462643383279502884197", 3.141592653589793},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"0.000000000000000000000000000001", 1e-30},
  };
  for (const auto& [text, value] : cases) {
    const Token t = single_token(text);
    EXPECT_EQ(t.kind, Kind::Float) << text;
    // Exact equality is meant: each text must give the nearest double.
    EXPECT_EQ(t.f, value) << text;
  }
}

TEST(JsonReaderNumbers, NegativeZeroIsTheFloatMinusZero) {
  // Every form of minus zero is a Float, including -1e-400 which underflows, because an integer
  // zero has no sign.
  for (std::string_view text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    const Token t = single_token(text);
    EXPECT_EQ(t.kind, Kind::Float) << text;
    EXPECT_EQ(t.f, 0.0) << text;
    // The sign must be checked on its own, because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(t.f)) << text;
  }
}

TEST(JsonReaderNumbers, FloatsAreCorrectlyRounded) {
  // The fast path for short decimals must agree with a correctly rounding parser.
  std::mt19937_64 random(20240601);
  // 20000 random decimals from a fixed seed, so that a failure repeats.
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // One text in four is negative.
    if (random() % 4 == 0) text += '-';
    const int int_digits = 1 + static_cast<int>(random() % 20);
    // A leading digit of 1 to 9 keeps the text valid, because a leading zero followed by more
    // digits is an invalid number.
    text += static_cast<char>('1' + random() % 9);
    for (int d = 1; d < int_digits; ++d) text += static_cast<char>('0' + random() % 10);
    // Half the texts get a fraction of 1 to 20 digits.
    if (random() % 2) {
      text += '.';
      const int frac_digits = 1 + static_cast<int>(random() % 20);
      for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + random() % 10);
    }
    // Half the texts get an exponent from -40 to 39.
    if (random() % 2) text += "e" + std::to_string(static_cast<int>(random() % 80) - 40);
    double expected = 0;
    // std::from_chars gives the correctly rounded double used as the reference.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const Token t = single_token(text);
    // Plain integers that fit in 64 bits come back as UInt or Int and have no double to compare.
    // Longer ones, up to 20 digits, overflow into Float and are compared.
    if (t.kind == Kind::Float) {
      ASSERT_EQ(t.f, expected) << text;
    } else {
      ASSERT_TRUE(t.kind == Kind::UInt || t.kind == Kind::Int) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonReaderStrings, EscapesAreDecoded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b")", "a\"b"},
      {R"("\\\/\b\f\n\r\t")", "\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("x\u0000y")", std::string_view("x\0y", 3)},
      {"\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"\"a long plain run of ASCII text that spans several words\\n then an escape\"",
       "a long plain run of ASCII text that spans several words\n then an escape"},
  };
  for (const auto& [text, decoded] : cases) {
    const Token t = single_token(text);
    EXPECT_EQ(t.kind, Kind::String) << text;
    EXPECT_EQ(t.text, decoded) << text;
  }
}

// Text without escapes is a view into the input, while escaped text is decoded into storage
// outside it.
TEST(JsonReaderStrings, UnescapedTextPointsIntoTheInput) {
  const std::string text = R"(["abc", "a\nb"])";
  JsonTextCursor cursor(text);
  // The first token is the opening [; more reports whether another element follows.
  ASSERT_TRUE(cursor.next());
  ASSERT_TRUE(*cursor.more());
  const Token plain = *cursor.next();
  // The plain string's view starts at index 2, just after the [ and the opening quote.
  EXPECT_EQ(plain.text.data(), text.data() + 2);
  ASSERT_TRUE(*cursor.more());
  const Token escaped = *cursor.next();
  EXPECT_EQ(escaped.text, "a\nb");
  // The decoded a\nb lies outside the input, since its escape had to be rewritten.
  EXPECT_FALSE(escaped.text.data() >= text.data() && escaped.text.data() < text.data() + text.size());
}

// Bad UTF-8 inside a string is found only once the whole string has been read. So the error column
// is that of the closing quote, equal to the text's length: 3 for a one-byte body.
TEST(JsonReaderStrings, InvalidUtf8IsRefusedAfterTheString) {
  const std::string_view cases[] = {
      "\"\xFF\"",              // never valid
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xC3\"",              // truncated before the quote
      "\"\x80\"",              // lone continuation
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(error_of(text), "invalid unicode code point at line 1 column " + std::to_string(text.size()))
        << ::testing::PrintToString(text);
  }
}

// ---------------------------------------------------------------------------
// Errors and positions

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(JsonReaderErrors, SyntaxErrorsNameTheFaultAndItsPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\r\n\"a\":\n\n  tru}", "expected ident at line 4 column 6"},
  };
  // PrintToString shows the unprintable bytes of a failing case.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << ::testing::PrintToString(c.text);
}

TEST(JsonReaderErrors, WhitespaceMayStandAroundEveryToken) {
  // Spaces, tabs and line breaks may surround every token; the log marks strings with s: and
  // unsigned integers with u.
  EXPECT_EQ(token_log(" \t\r\n{ \"a\" : [ 1 , true ] , \"b\" :null } \n\t\r "), "{ s:a [ u1 true ] s:b null }");
}

// An error prints its position only when it has one.
TEST(JsonReaderErrors, ErrorWithoutPositionHasNoSuffix) {
  EXPECT_EQ(Error{"plain"}.to_string(), "plain");
  // The fields given are the message, the has-position flag, the line and the column.
  EXPECT_EQ((Error{"placed", true, 3, 7}.to_string()), "placed at line 3 column 7");
}

// Errors raised by a caller, such as invalid type, are placed at the last character of the value
// just read.
TEST(JsonReaderErrors, ReaderErrorsArePlacedAfterTheLastValueRead) {
  const std::string text = "{\"a\":\n  \"x\" }";
  JsonTextCursor cursor(text);
  ASSERT_TRUE(cursor.next());
  ASSERT_TRUE(*cursor.more());
  ASSERT_TRUE(cursor.next());  // key
  ASSERT_TRUE(cursor.next());  // "x"
  EXPECT_EQ(cursor.error("invalid type").to_string(), "invalid type at line 2 column 5");
  EXPECT_EQ(cursor.line(), 2u);
  EXPECT_EQ(cursor.column(), 5u);
  // more consumes the space and the closing brace, so a later error moves to column 7.
  ASSERT_FALSE(*cursor.more());
  EXPECT_EQ(cursor.error("missing field").to_string(), "missing field at line 2 column 7");
}

TEST(JsonReaderErrors, TooManyElementsPointsAtTheExtraElement) {
  // The same position must come out whether or not more has already stepped over the comma.
  for (const bool ask_more_first : {true, false}) {
    JsonTextCursor cursor("[1, 2,\n   3]");
    ASSERT_TRUE(cursor.next());
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(*cursor.more());
      ASSERT_TRUE(cursor.next());
    }
    if (ask_more_first) {
      ASSERT_TRUE(*cursor.more());
    }
    EXPECT_EQ(cursor.too_many_elements(2).to_string(), "trailing characters at line 2 column 4");
  }
}

// ---------------------------------------------------------------------------
// Structure

TEST(JsonReaderStructure, TokensComeInDocumentOrderWithRepeatedKeys) {
  // The cursor does not merge repeated keys: each one appears in document order. The log marks
  // floats with f and signed integers with i.
  EXPECT_EQ(token_log(R"({"b":1,"a":-2,"b":[true,null,2.5,{}],"c":{"d":[]}})"),
            "{ s:b u1 s:a i-2 s:b [ true null f2.5 { } ] s:c { s:d [ ] } }");
}

TEST(JsonReaderStructure, NestingIsLimited) {
  // depth opening brackets followed by depth closing ones.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxDepth levels are allowed.
  EXPECT_EQ(error_of(nested(kMaxDepth)).substr(0, 8), "no error");
  // One level more fails at the bracket that exceeds the limit, column kMaxDepth + 1.
  EXPECT_EQ(error_of(nested(kMaxDepth + 1)),
            "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
  std::string objects;
  // This builds kMaxDepth + 1 unclosed objects. Each prefix {"k": is five characters, so the last
  // brace is at column 5 * kMaxDepth + 1.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column " + std::to_string(5 * kMaxDepth + 1));
  // An unclosed run fails at column 128, the same as nested(kMaxDepth + 1), long before the end of
  // input.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderStructure, SkipPassesOverAWholeValue) {
  // 500 levels, beyond the nesting limit that reading would enforce.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // The skipped object holds a lone trailing surrogate escape and a raw invalid byte, both of
  // which are refused when a string is read.
  const std::string text =
      R"({"skip":{"x":[1,{"y":"\u00e9\uDC00"}],"z":")" "\xFF" R"("},"deep":)" + deep + R"(,"keep":7})";
  JsonTextCursor cursor(text);
  ASSERT_TRUE(cursor.next());
  std::vector<std::string> kept;
  while (*cursor.more()) {
    // The key is copied before the next call, since decoded text lives in the cursor.
    const std::string key(cursor.next()->text);
    auto value = cursor.next();
    ASSERT_TRUE(value) << value.error().to_string();
    if (key == "keep") {
      EXPECT_EQ(value->u, 7u);
    } else {
      // Skipped values are checked for syntax only: no nesting limit, no
      // UTF-8 or surrogate check on strings that are never taken.
      auto skipped = cursor.skip(*value);
      ASSERT_TRUE(skipped) << skipped.error().to_string();
    }
    kept.push_back(key);
  }
  // All three keys were visited, so each skip left the cursor at the next member.
  EXPECT_EQ(kept, (std::vector<std::string>{"skip", "deep", "keep"}));
  EXPECT_TRUE(cursor.finish());
}

TEST(JsonReaderStructure, SkipReportsSyntaxErrorsInTheSkippedValue) {
  // Inside a skipped value the reader reports the same syntax errors as when reading, at the same
  // positions.
  const ErrorCase cases[] = {
      {R"({"a":[1,2,]})", "trailing comma at line 1 column 11"},
      {R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
      {R"({"a":["\q"]})", "invalid escape at line 1 column 9"},
      {R"({"a":["\u12x4"]})", "invalid escape at line 1 column 13"},
      {"{\"a\":[\"\x01\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"a":[01]})", "invalid number at line 1 column 8"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 7"},
  };
  for (const auto& c : cases) {
    JsonTextCursor cursor(c.text);
    // Tokens are read in turn: the opening brace, then the key a once more confirms a member, then
    // the value's first token.
    ASSERT_TRUE(cursor.next());
    ASSERT_TRUE(*cursor.more());
    ASSERT_TRUE(cursor.next());
    const Token value = *cursor.next();
    auto skipped = cursor.skip(value);
    ASSERT_FALSE(skipped) << c.text;
    EXPECT_EQ(skipped.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonReaderStructure, FinishAllowsOnlyTrailingWhitespace) {
  // Spaces, a newline, a tab and a carriage return after the value are all allowed.
  JsonTextCursor ok(" true \n\t\r ");
  ASSERT_TRUE(ok.next());
  EXPECT_TRUE(ok.finish());
  JsonTextCursor bad("true x");
  ASSERT_TRUE(bad.next());
  // The x after true is at column 6.
  EXPECT_EQ(bad.finish().error().to_string(), "trailing characters at line 1 column 6");
}

// ---------------------------------------------------------------------------
// Token texts shared by every format

TEST(JsonTokenTexts, DescribeNamesEveryKind) {
  // Makes a token of the given kind with its other fields left at their defaults.
  auto token = [](Kind kind) {
    Token t;
    t.kind = kind;
    return t;
  };
  Token t_true = token(Kind::Bool);
  t_true.boolean = true;
  Token t_u = token(Kind::UInt);
  t_u.u = 5;
  Token t_i = token(Kind::Int);
  t_i.i = -5;
  Token t_f = token(Kind::Float);
  t_f.f = 1.5;
  Token t_whole = token(Kind::Float);
  t_whole.f = 2.0;
  Token t_s = token(Kind::String);
  t_s.text = "x";
  Token t_escaped = token(Kind::String);
  // The literal is split so that the hex escapes \x01 and \x7f stop before the next letter. The
  // text holds a quote, a backslash, a newline, a carriage return, a tab, an embedded NUL, three
  // control characters and a printable two-byte character.
  static constexpr char kEscaped[] = "q\"b\\n\nr\rt\t0\0c\x01" "d\x7f" "e\xC2\x85\xC3\xA9";
  // Subtracting one from sizeof drops only the terminator and keeps the embedded NUL.
  t_escaped.text = std::string_view(kEscaped, sizeof kEscaped - 1);
  const std::pair<Token, std::string_view> cases[] = {
      {token(Kind::Null), "null"},
      {t_true, "boolean `true`"},
      {token(Kind::Bool), "boolean `false`"},
      {t_u, "integer `5`"},
      {t_i, "integer `-5`"},
      {t_f, "floating point `1.5`"},
      {t_whole, "floating point `2.0`"},
      {t_s, "string \"x\""},
      {t_escaped, R"(string "q\"b\\n\nr\rt\t0\0c\u{1}d\u{7f}e\u{85})" "\xC3\xA9\""},
      {token(Kind::Bytes), "byte array"},
      {token(Kind::Array), "sequence"},
      {token(Kind::Map), "map"},
      {token(Kind::Ext), "ext"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(describe(t), text);
}

// The message builders wrap describe's text in the fixed wording that readers put in their errors.
TEST(JsonTokenTexts, MessageTemplates) {
  Token t;
  t.kind = Kind::Int;
  t.i = -1;
  EXPECT_EQ(invalid_type(t, "a string"), "invalid type: integer `-1`, expected a string");
  EXPECT_EQ(invalid_value(t, "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(3, "struct Query with 9 elements"), "invalid length 3, expected struct Query with 9 elements");
  EXPECT_EQ(missing_field("label"), "missing field `label`");
  EXPECT_EQ(duplicate_field("name"), "duplicate field `name`");
  EXPECT_EQ(unknown_variant("Foo", "one of `A`, `B`"), "unknown variant `Foo`, expected one of `A`, `B`");
}

}  // namespace
}  // namespace marlune::codec
