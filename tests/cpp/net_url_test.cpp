/*
 * Checks the URL parser and serializer against a table of inputs and the href or error each must
 * give. It then covers the accessors a transport reads (host, port, request target, origin key),
 * resolving relative input against a base, building an API path from raw segments, and the
 * form-urlencoded query helpers. Each successful parse or build is parsed again from its href and
 * compared, so serialization must read back as an equal Url.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace marlune::net {
namespace {

// Parses text the test expects to be valid. On failure it records a non-fatal expectation failure
// with the parser's message and returns a fixed valid URL, so callers can use the result without
// checking it.
Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error().message);
  return url.value_or(*Url::parse("http://unreachable.invalid/"));
}

// ---- Parsing ----------------------------------------------------------------

struct ParseCase {
  std::string_view input;
  std::string_view href;  // empty when the input must be refused
  // Exact message a refused input must give; not checked when href is set.
  std::string_view error = {};
};

TEST(UrlParse, SerializesAsTheStandardSays) {
  const ParseCase cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://User:Pw@EXAMPLE.com:8080/A?Q#F", "http://User:Pw@example.com:8080/A?Q#F"},
      {"https://h:443/x", "https://h/x"},
      {"http://h:00080/", "http://h/"},
      {"ws://h:443/", "ws://h:443/"},
      {"wss://h:443", "wss://h/"},
      {"http://h:65535", "http://h:65535/"},
      {"http://h:/", "http://h/"},
      {"foo://h:0/", "foo://h:0/"},
      // dot segments, literal and percent-encoded, and where they leave a slash
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/%2e%2E/x/.%2e/y/%2e", "http://h/y/"},
      {"http://h/a/...", "http://h/a/..."},
      // backslash is a slash only for special schemes
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"foo://h/a\\b", "foo://h/a\\b"},
      {"http:h/p", "http://h/p"},
      {"http:////h///p", "http://h///p"},
      {"http:///p", "http://p/"},
      // stripping and tab/newline removal
      {" \t\x01http://h/\na\tb?c\rd \x1f ", "http://h/ab?cd"},
      // percent-encoding sets of path, query (special and not) and fragment
      {"http://h/a b\"<>`{}^|?c d\"'<>`#e f\"<>`", "http://h/a%20b%22%3C%3E%60%7B%7D^|?c%20d%22%27%3C%3E`#e%20f%22%3C%3E%60"},
      {"foo://h/?'", "foo://h/?'"},
      {"http://h/\xc3\xa4?\xc3\xa4#\xc3\xa4", "http://h/%C3%A4?%C3%A4#%C3%A4"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      // userinfo: the last "@" ends it, the first ":" splits it
      {"http://a:b@c@h/", "http://a:b%40c@h/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://:p@h/", "http://:p@h/"},
      // hosts
      {"http://%41.com/", "http://a.com/"},
      {"http://xn--nxasmq6b.example/", "http://xn--nxasmq6b.example/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://192.168.0.1./", "http://192.168.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      {"http://1.2.x/", "http://1.2.x/"},
      {"foo://B\xc3\xbc.Example/", "foo://B%C3%BC.Example/"},
      {"foo://", "foo://"},
      {"foo:///p", "foo:///p"},
      // non-special without host, and the "/." that keeps "//" from becoming a host
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//x/", "foo:/.//x/"},
      {"foo:/a/..//x", "foo:/.//x"},
      // cannot-be-a-base
      {"mailto:Someone@Example.com?subject=a b", "mailto:Someone@Example.com?subject=a%20b"},
      {"mailto:x #f", "mailto:x%20#f"},
      {"data:text/plain,a\x01 b", "data:text/plain,a%01 b"},
      // refused
      {"", "", "relative URL without a base"},
      {"/api", "", "relative URL without a base"},
      {"1http://h/", "", "relative URL without a base"},
      {"http://h:65536/", "", "invalid port number"},
      {"http://h:99999999999999999999/", "", "invalid port number"},
      {"http://h:8a/", "", "invalid port number"},
      {"http://", "", "empty host"},
      {"http://?x", "", "empty host"},
      {"http://u@/", "", "empty host"},
      {"http://:80/", "", "empty host"},
      {"foo://:80/", "", "empty host"},
      {"http://[::1/", "", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address"},
      {"http://[::1::2]/", "", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "", "invalid IPv6 address"},
      {"http://[g::]/", "", "invalid IPv6 address"},
      {"http://b\xc3\xbc" "cher.de/", "", "invalid international domain name"},
      {"http://%C3%BC.de/", "", "invalid international domain name"},
      {"http://a b/", "", "invalid domain character"},
      {"http://a%2Fb/", "", "invalid domain character"},
      {"http://a[b]/", "", "invalid domain character"},
      {"foo://a b/", "", "invalid domain character"},
      {"http://1.2.3.4.5/", "", "invalid IPv4 address"},
      {"http://256.0.0.1/", "", "invalid IPv4 address"},
      {"http://1.2.3.256/", "", "invalid IPv4 address"},
      {"http://4294967296/", "", "invalid IPv4 address"},
      {"http://09/", "", "invalid IPv4 address"},
      {"http://a.09/", "", "invalid IPv4 address"},
      {"file:///etc/hosts", "", "file URLs are not supported"},
  };
  // A refused input must give the invalid kind and the exact message. An accepted one must
  // serialize to the expected href and parse back equal, so that href is a fixed point.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    if (c.href.empty()) {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error().message, c.error);
      EXPECT_EQ(url.error().kind, UrlError::Kind::invalid);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    // What we serialise must read back as the same URL.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *url);
  }
}

// Scheme and host are lowercased. The request target is path plus query without the fragment. The
// origin key is scheme, host and port, with the userinfo left out.
TEST(UrlParse, AccessorsGiveWhatATransportNeeds) {
  const Url url = parsed("HTTPS://u:p@Example.COM:8443/a/b?x=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.cannot_be_a_base());
  EXPECT_EQ(url.username(), "u");
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.host_kind(), HostKind::domain);
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.request_target(), "/a/b?x=1");
  EXPECT_EQ(url.origin_key(), "https://example.com:8443");

  // The default port is not kept explicitly but is still the port to dial, and
  // it makes the same pool key as the URL that spells it out.
  const Url plain = parsed("http://h");
  EXPECT_EQ(plain.explicit_port(), std::nullopt);
  EXPECT_EQ(plain.port(), 80);
  EXPECT_EQ(plain.request_target(), "/");
  EXPECT_EQ(plain.origin_key(), parsed("http://h:80/other").origin_key());
  // The scheme is part of the key, so http and https to one host get different keys.
  EXPECT_NE(plain.origin_key(), parsed("https://h/").origin_key());
  EXPECT_EQ(parsed("wss://h").port(), 443);

  // The zero groups in "0:0::1" compress to "::1". host() keeps the brackets that href and the
  // origin key use, and hostname() gives the address without them.
  const Url v6 = parsed("ws://[0:0::1]:81/");
  EXPECT_EQ(v6.host_kind(), HostKind::ipv6);
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.origin_key(), "ws://[::1]:81");

  EXPECT_EQ(parsed("http://10.0.0.1/").host_kind(), HostKind::ipv4);
  EXPECT_EQ(parsed("foo://h/").port(), std::nullopt);
  EXPECT_EQ(parsed("foo:///p").host_kind(), HostKind::empty);

  // A fragment never goes on the request line, even with no query.
  EXPECT_EQ(parsed("http://h/p#f").request_target(), "/p");
  // An empty query stays as a bare "?", so it is not the same as having no query.
  EXPECT_EQ(parsed("http://h/p?#f").request_target(), "/p?");
}

// Text after "mailto:" that does not start with "/" makes the URL cannot-be-a-base, with no host.
// "foo:/x" starts with a slash, so it can be a base.
TEST(UrlParse, CannotBeABaseUrlsParseButRefuseRelativeInput) {
  const Url mailto = parsed("mailto:x");
  EXPECT_TRUE(mailto.cannot_be_a_base());
  EXPECT_EQ(mailto.host_kind(), HostKind::none);
  EXPECT_EQ(mailto.path(), "x");
  EXPECT_FALSE(parsed("foo:/x").cannot_be_a_base());

  auto relative = mailto.join("y");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message, "relative URL with a cannot-be-a-base base");
  // Only a fragment can be resolved against such a URL.
  EXPECT_EQ(mailto.join("#f")->href(), "mailto:x#f");
}

// The base carries userinfo, port, query and fragment, so each case shows what a relative form
// keeps. A path keeps the authority but drops query and fragment. An empty input drops only the
// fragment. "//" replaces the authority. "http:rel", with the base's own scheme and no slashes, is
// read as relative, while any other scheme starts afresh.
TEST(UrlJoin, ResolvesLikeALink) {
  const Url base = parsed("http://u:p@h:8080/prefix/data?x=1#f");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/health", "http://u:p@h:8080/api/health"},
      {"\\api\\kv/find", "http://u:p@h:8080/api/kv/find"},
      {"other", "http://u:p@h:8080/prefix/other"},
      {"../up", "http://u:p@h:8080/up"},
      {"", "http://u:p@h:8080/prefix/data?x=1"},
      {"?y=2", "http://u:p@h:8080/prefix/data?y=2"},
      {"#g", "http://u:p@h:8080/prefix/data?x=1#g"},
      {"//other:1/x", "http://other:1/x"},
      {"http:rel", "http://u:p@h:8080/prefix/rel"},
      {"https://z/", "https://z/"},
      {"foo:bar", "foo:bar"},
  };
  for (const auto& [input, href] : cases) {
    auto url = base.join(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error().message;
    EXPECT_EQ(url->href(), href) << input;
  }
  // A non-special base has its last path segment replaced the same way.
  EXPECT_EQ(parsed("foo://h/a/b").join("c")->href(), "foo://h/a/c");
  // Scheme-relative input with an empty host before the port is refused, not filled in from the
  // base.
  EXPECT_EQ(base.join("//:1/").error().message, "empty host");
}

// ---- Request paths ----------------------------------------------------------

struct ApiPathCase {
  std::string_view base;
  // Raw segment texts, each placed after "/api" as exactly one path segment.
  std::vector<std::string_view> segments;
  std::string_view href;
};

// Each segment is percent-encoded so that "/", "?", "#" and, for special schemes, backslash cannot
// open a new segment, query or fragment. "%" itself becomes "%25", so "%2e" reaches the server as
// "%252e" and cannot be read as a dot segment. Control bytes and bytes above 0x7F are escaped,
// while punctuation allowed in a path passes through.
TEST(UrlApiPath, EachSegmentStaysOneSegment) {
  // The base's path is replaced whole, as the "/prefix" and "/a/b/" cases show, while userinfo,
  // port, query and fragment carry over. With no segments the path is just "/api".
  const ApiPathCase cases[] = {
      {"http://h/", {"find", "a/b", "x y"}, "http://h/api/find/a%2Fb/x%20y"},
      {"http://h/", {}, "http://h/api"},
      {"http://h/", {"find", "a?b#c%2Fd"}, "http://h/api/find/a%3Fb%23c%252Fd"},
      {"http://h/", {"x", "%2e", "%2e%2e", "...", ".a"}, "http://h/api/x/%252e/%252e%252e/.../.a"},
      {"http://h/", {"\x01\x1f\x7f \"<>`{}"}, "http://h/api/%01%1F%7F%20%22%3C%3E%60%7B%7D"},
      {"http://h/", {"\xc3\xa4\xff"}, "http://h/api/%C3%A4%FF"},
      {"http://h/", {"^|[]:@&=+$,;!'()*~"}, "http://h/api/^|[]:@&=+$,;!'()*~"},
      {"http://h/", {"a\\b"}, "http://h/api/a%5Cb"},
      {"foo://h/", {"a\\b"}, "foo://h/api/a\\b"},
      {"http://h/prefix?x=1#frag", {"find", "users", "42"}, "http://h/api/find/users/42?x=1#frag"},
      {"https://u:p@h:8443/a/b/", {"t"}, "https://u:p@h:8443/api/t"},
      {"foo:/p", {"t"}, "foo:/api/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + std::string(c.href));
    auto url = parsed(c.base).with_api_path(c.segments);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    // The server's parser sees the same path: nothing is folded or re-encoded.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(UrlApiPath, KeepsQueryDropsPathAndLeavesTheBaseAlone) {
  const Url base = parsed("http://h:1/prefix/data?x=1#f");
  // with_api_path returns a new Url, so the base's href is the same afterwards.
  auto url = base.with_api_path({"find", "users", "42"});
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->request_target(), "/api/find/users/42?x=1");
  EXPECT_EQ(base.href(), "http://h:1/prefix/data?x=1#f");
}

// Segments that dot-segment removal would drop or climb, and empty ones, are refused rather than
// encoded. The message quotes the offending segment in double quotes, including `""` for the empty
// one.
TEST(UrlApiPath, EmptyAndDotSegmentsAreRefusedByName) {
  const Url base = parsed("http://h/");
  for (std::string_view dots : {".", "..", ""}) {
    auto url = base.with_api_path({"delete", "users", dots});
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().kind, UrlError::Kind::invalid);
    EXPECT_NE(url.error().message.find("\"" + std::string(dots) + "\""), std::string::npos)
        << url.error().message;
  }
}

TEST(UrlApiPath, CannotBeABaseIsItsOwnError) {
  auto url = parsed("mailto:x").with_api_path({"find"});
  ASSERT_FALSE(url.has_value());
  // A cannot-be-a-base base gets its own error kind rather than invalid.
  EXPECT_EQ(url.error().kind, UrlError::Kind::cannot_be_a_base);
  EXPECT_EQ(url.error().message, "base URL cannot be a base");
}

// ---- Query pairs -------------------------------------------------------------

TEST(UrlQuery, PairsAreFormEncoded) {
  // Form encoding turns a space into "+" and escapes everything except ASCII letters, digits and
  // "*-._". So "1+1" becomes "1%2B1", and a literal plus is not read back as a space. Every case
  // also decodes back to its raw bytes, NUL included.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b", "a+b"},
      {"a,b", "a%2Cb"},
      {"\xc3\xa4", "%C3%A4"},
      {"a&b=c", "a%26b%3Dc"},
      {"1+1", "1%2B1"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()/?#%", "%7E%21%27%28%29%2F%3F%23%25"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [raw, encoded] : cases) {
    std::string out;
    append_form_urlencoded(out, raw);
    EXPECT_EQ(out, encoded);
    // The value is decoded inside a "k=" pair, so it goes through the same splitting a real query
    // gets.
    const auto pairs = parse_form_urlencoded("k=" + out);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, raw);
  }
}

// Pairs follow any existing query in call order, joined by "&", and the fragment stays at the end
// of href. Values are form-encoded, so "t 1&2" becomes "t+1%262".
TEST(UrlQuery, AppendsAfterExistingQueryInOrder) {
  Url url = *parsed("http://h/?x=1#f").with_api_path({"delete", "c", "id"});
  url.append_query_pair("bypass_ripple", "true");
  url.append_query_pair("transaction_id", "t 1&2");
  EXPECT_EQ(url.href(), "http://h/api/delete/c/id?x=1&bypass_ripple=true&transaction_id=t+1%262#f");
  EXPECT_EQ(url.request_target(), "/api/delete/c/id?x=1&bypass_ripple=true&transaction_id=t+1%262");

  // Without a query, the first pair opens one with "?". A query that is present but empty takes
  // the pair with no leading "&", giving "?k=".
  Url none = parsed("http://h/p");
  none.append_query_pair("select_fields", "a,b");
  EXPECT_EQ(none.href(), "http://h/p?select_fields=a%2Cb");

  Url empty = parsed("http://h/p?");
  empty.append_query_pair("k", "");
  EXPECT_EQ(empty.href(), "http://h/p?k=");
}

TEST(UrlQuery, DecodersLeaveMalformedEscapesAlone) {
  // Valid escapes decode in either hex case. "%zz", "%" with a single hex digit, and a trailing
  // "%" stay as written.
  EXPECT_EQ(percent_decode("%41%c3%A4%zz%4%"), "A\xc3\xa4%zz%4%");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between "&" are skipped, and a name without "=" gets an empty value. Only the
  // first "=" splits a pair, so "c=d=e" keeps "d=e". "+" turns into a space only in raw text, so
  // "+%2B" reads as " +".
  EXPECT_EQ(parse_form_urlencoded("a=1&&b&=x&c=d=e&+%2B=%zz"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "d=e"}, {" +", "%zz"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

}  // namespace
}  // namespace marlune::net
