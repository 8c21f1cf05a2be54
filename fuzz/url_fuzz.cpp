// Any bytes may reach the URL parser (a base URL from user configuration, a
// location from a server), and a URL we print must mean what we parsed: for
// every accepted input its serialisation parses back to the same URL. The same
// must hold for request URLs built from it and for links resolved against it.
#include "net/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using marlune::net::Url;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  require(again.has_value());
  require(again->href() == href);
  require(*again == url);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// The input up to the first NUL is the URL; the rest is both a link to resolve
// against it and, split at 0x01, the segments of a request path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto url = Url::parse(text);
  if (!url) {
    require(!url.error().message.empty());
    return 0;
  }
  check_round_trip(*url);
  (void)url->request_target();
  (void)url->origin_key();
  (void)url->hostname();

  if (auto joined = url->join(rest)) check_round_trip(*joined);

  const auto segments = split(rest, '\x01');
  auto built = url->with_api_path(segments);
  if (!built) {
    // Only these segments are refused: they would fold into their neighbours.
    bool has_refused_segment = false;
    for (auto segment : segments) has_refused_segment |= segment.empty() || segment == "." || segment == "..";
    require(url->cannot_be_a_base() || has_refused_segment);
    return 0;
  }
  check_round_trip(*built);
  // The server must see exactly "api" plus one segment per entry.
  const std::string_view path = built->path();
  std::size_t slashes = 0;
  for (char ch : path) slashes += ch == '/';
  require(slashes == segments.size() + 1);

  built->append_query_pair(segments.front(), rest);
  check_round_trip(*built);
  const auto pairs = marlune::net::parse_form_urlencoded(*built->query());
  require(!pairs.empty() && pairs.back().first == segments.front() && pairs.back().second == rest);
  return 0;
}
