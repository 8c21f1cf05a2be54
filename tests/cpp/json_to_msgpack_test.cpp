// JSON text to MessagePack: both paths read every text as the JSON text
// cursor reads it (the same tokens, the same numbers, the same errors), and
// the one-pass path gives up only where it says it does.
#include <gtest/gtest.h>

#include "support/token_log.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/json_to_msgpack.hpp"
#include "codec/msgpack.hpp"

namespace marlune::codec {
namespace {

std::string json_log(std::string_view text) {
  JsonTextCursor cursor(text);
  return testing::token_log(cursor);
}

std::string msgpack_log(std::string_view bytes) {
  MsgpackCursor cursor(bytes);
  return testing::token_log(cursor);
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonToMsgpack, TheOnePassPathReadsWhatTheCursorReads) {
  const std::string texts[] = {
      R"([])", R"({})", R"([{}])", " [ 1 , 2 ]\n\t\r", R"({"a":{"b":[null,true,false]}})",
      // numbers: every kind and the edges of the exact float path
      "[0,7,-1,-32,-33,127,128,255,256,65535,65536,4294967295,4294967296]",
      "[9223372036854775807,9223372036854775808,18446744073709551615]",  // only 19 digits: see below
      "[-9223372036854775808,-9223372036854775809,-9999999999999999999]",
      "[-0,-0.0,0.0,1.5,-2.25,1e22,1e23,1E-22,1e-23,0.1,5e-324,1.7976931348623157e308]",
      "[9007199254740993.0,123456789.123456789,1e+2,1e-2,2.5E+10,100e-2]",
      "[142.85714285714286,0.30000000000000004]",
      // strings: plain, escaped, beyond ASCII, pairs of surrogates, NUL
      R"(["","a","\"\\\/\b\f\n\r\t","\u00e9\u4e2d","\ud83d\ude00","\u0000","héllo 中 😀"])",
      R"({"dup":1,"dup":2,"":3})",
      nested(126),
  };
  for (const std::string& text : texts) {
    if (text.starts_with("[9223372036854775807")) continue;  // 20 digits: the cursor's alone
    auto fast = json_to_msgpack_fast(text, false);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(msgpack_log(*fast), json_log(text)) << text;
    auto either = json_to_msgpack(text);
    ASSERT_TRUE(either.has_value()) << text;
    EXPECT_EQ(*either, *fast) << text;
  }
}

// Plain text is copied in blocks while it is scanned, its header written
// after: lengths at each header width and block edge, with an escape, a byte
// beyond ASCII or the closing quote missing at the start, middle or end.
TEST(JsonToMsgpack, StringsOfEveryHeaderWidthAndBlockEdge) {
  const std::size_t lengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 48, 255, 256, 65535, 65536, 70001};
  for (const std::size_t length : lengths) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
    std::vector<std::string> texts = {"[\"" + plain + "\",\"" + plain + "\"]", "{\"" + plain + "\":1}"};
    for (const std::size_t at : {std::size_t{0}, length / 2, length == 0 ? 0 : length - 1}) {
      for (const std::string_view odd : {"\\n", "\\u00e9", "\xc3\xa9", "\x01"}) {
        std::string text = plain;
        text.insert(at, odd);
        texts.push_back("[\"" + text + "\"]");
      }
      texts.push_back("[\"" + plain.substr(0, at));  // cut short
    }
    for (const std::string& text : texts) {
      const std::string expected = json_log(text);
      auto bytes = json_to_msgpack(text);
      if (bytes) {
        EXPECT_EQ(msgpack_log(*bytes), expected) << length;
      } else {
        EXPECT_EQ(" !" + bytes.error().to_string(), expected.substr(expected.find(" !"))) << length;
      }
    }
  }
}

TEST(JsonToMsgpack, WhereTheOnePassPathGivesUpTheCursorDecides) {
  const std::string texts[] = {
      "[9223372036854775807,9223372036854775808,18446744073709551615]",  // 20 digits
      "[18446744073709551616,123456789012345678901234567890]",           // beyond 64 bits: floats
      "[1e-400,-1e-400]",                                                // underflow: zero
  };
  for (const std::string& text : texts) {
    auto bytes = json_to_msgpack(text);
    ASSERT_TRUE(bytes.has_value()) << text << ": " << bytes.error().to_string();
    EXPECT_EQ(msgpack_log(*bytes), json_log(text)) << text;
  }
}

TEST(JsonToMsgpack, ErrorsAreTheCursorsWithTheirPositions) {
  const std::string texts[] = {
      "",         "[1,]",         "[01]",        "[-]",        "[1.]",         "[1e]",   "[1e999]",
      "[tru]",    R"({"a" 1})",   R"({"a":1,})", R"({1:2})",   "[1] x",        "[1",     R"(["\x"])",
      R"(["\ud800"])",            R"(["\udc00"])",             "[\"a\x01\"]", "[\"\xff\"]", "[\"abc",
      nested(128),
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(json_to_msgpack_fast(text, false).has_value()) << text;
    auto bytes = json_to_msgpack(text);
    ASSERT_FALSE(bytes.has_value()) << text;
    EXPECT_EQ(" !" + bytes.error().to_string(), json_log(text).substr(json_log(text).find(" !"))) << text;
  }
}

// Broken and odd texts made by editing good ones: both paths must still read
// each as the cursor does, to the same tokens or the same error.
TEST(JsonToMsgpack, EditedTextsReadAsTheCursorReadsThem) {
  const std::string bases[] = {
      R"([{"id":"a-1","n":-12,"f":1.5e-3,"t":true,"z":null,"l":[1,"x\n",{"k":[]}],"u":"\u00e9\ud83d\ude00"}])",
      R"({"a":[0,-0,1e22,123456789012345678,"h\u00e9"],"b":{"c":"q\"q"}})",
  };
  const std::string_view pieces = "\"\\{}[],:0123456789-+.eEtfnu \x01\x7f\xc3\xa9\xed\xa0\xff";
  std::mt19937 random(5);
  for (int n = 0; n < 20000; ++n) {
    std::string text = bases[random() % 2];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = pieces[random() % pieces.size()]; break;
        case 1: text.insert(at, 1, pieces[random() % pieces.size()]); break;
        case 2: text.erase(at, 1); break;
        default: text.resize(at + 1); break;
      }
    }
    const std::string expected = json_log(text);
    auto bytes = json_to_msgpack(text);
    if (bytes) {
      EXPECT_EQ(msgpack_log(*bytes), expected) << text;
    } else {
      EXPECT_EQ(" !" + bytes.error().to_string(), expected.substr(expected.find(" !"))) << text;
    }
    if (auto fast = json_to_msgpack_fast(text, false)) {
      EXPECT_EQ(msgpack_log(*fast), expected) << text;
    }
  }
}

TEST(JsonToMsgpack, RecordsMustBeAListOfObjects) {
  for (std::string_view text : {R"([{"a":1},{}])", "[]"}) {
    auto bytes = json_records_to_msgpack(text);
    ASSERT_TRUE(bytes.has_value()) << text;
    EXPECT_EQ(msgpack_log(*bytes), json_log(text));
  }
  for (std::string_view text : {"{}", "[1]", R"([{},[]])", "null"}) {
    EXPECT_FALSE(json_to_msgpack_fast(text, true).has_value()) << text;
    EXPECT_FALSE(json_records_to_msgpack(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace marlune::codec
