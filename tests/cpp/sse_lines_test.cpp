#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/sse.hpp"

namespace marlune::sse {
namespace {

// The lines of a body cut into the given pieces.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, std::size_t cap = kMaxEventBytes) {
  LineDecoder decoder(cap);
  std::vector<std::string> lines;
  for (const auto& piece : pieces) EXPECT_TRUE(decoder.feed(piece, lines));
  EXPECT_TRUE(decoder.finish(lines));
  return lines;
}

// Every way of cutting `body` in two, and the cut after each byte.
std::vector<std::vector<std::string>> chunkings(const std::string& body) {
  std::vector<std::vector<std::string>> out{{body}};
  for (std::size_t cut = 1; cut < body.size(); ++cut) out.push_back({body.substr(0, cut), body.substr(cut)});
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

TEST(SseLines, TheSameLinesHoweverTheBodyIsCut) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      // A character of two, three and four bytes; no chunk boundary may break one.
      {"é\n€\n𝄞x\n", {"é", "€", "𝄞x"}},
      // CRLF is one line end even when its two bytes arrive apart; CR alone ends a line too.
      {"a\r\nb\r\rc\nd", {"a", "b", "", "c", "d"}},
      {"\r\n\r\n", {"", ""}},
      // Invalid bytes: one replacement per maximal invalid subpart.
      {"a\xff"
       "b\xe2\x82(\n",
       {"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD(" }},
      {"\xed\xa0\x80\n", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a surrogate is three invalid bytes
      // A character the body ends inside of becomes one replacement.
      {"ok\n\xf0\x9f\x98", {"ok", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : chunkings(c.body)) {
      std::string shown;
      for (const auto& p : pieces) shown += "[" + p + "]";
      EXPECT_EQ(lines_of(pieces), c.lines) << shown;
    }
  }
}

TEST(SseLines, ALineBeyondTheCapEndsTheStream) {
  LineDecoder decoder(8);
  std::vector<std::string> lines;
  ASSERT_TRUE(decoder.feed("12345678\n1234", lines));
  EXPECT_EQ(lines, std::vector<std::string>{"12345678"});
  auto r = decoder.feed("56789", lines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "line longer than 8 bytes");
}

TEST(SseLines, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\u00a0x y\u3000\r"), "x y");
  EXPECT_EQ(trim("\u2028"), "");
  EXPECT_EQ(trim("é"), "é");
}

}  // namespace
}  // namespace marlune::sse
