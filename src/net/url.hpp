// Absolute URLs as the client meets them: the server's base URL given by the
// user, the request URLs built from it, and the query pairs of each route.
//
// Parsing and serialisation follow the URL standard's algorithms (the WHATWG
// living standard) for the schemes a database client can be pointed at, so a
// base URL means what a browser or any conforming tool says it means. Kept
// deliberately smaller than the standard:
//  - "file" URLs are refused: a server is never reached through one, and their
//    drive-letter rules would only add ways to be wrong.
//  - No IDNA: a special-scheme host with non-ASCII characters is refused with
//    "invalid international domain name"; ASCII "xn--" labels pass unchecked.
//  - The caret stays literal in paths, so a path built segment by segment and
//    the same path parsed back from its text are the same bytes.
//  - Input is bytes: each byte outside an encode set's allowed range is
//    percent-encoded on its own, which for valid UTF-8 is exactly the
//    standard's result and for invalid UTF-8 loses nothing.
// IPv4 hosts accept every form the standard does (hex, octal, fewer than four
// parts), since any host that ends in a number is read as an address anyway.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlune::net {

struct UrlError {
  enum class Kind : std::uint8_t {
    invalid,           // the text is not a URL, or a request URL cannot be formed
    cannot_be_a_base,  // the base URL parses but cannot take path segments
  };
  Kind kind = Kind::invalid;
  std::string message;
};

template <class T>
using UrlResult = std::expected<T, UrlError>;

enum class HostKind : std::uint8_t {
  none,    // no authority at all ("mailto:x", "foo:/p")
  empty,   // an authority with an empty host, non-special schemes only ("foo:///p")
  domain,  // lower-cased ASCII name
  ipv4,
  ipv6,
  opaque,  // the host of a non-special scheme, kept as written (percent-encoded)
};

class Url {
 public:
  // Parses an absolute URL; a relative one fails with "relative URL without a base".
  static UrlResult<Url> parse(std::string_view input);

  // Resolves `input` against this URL as its base, as a browser resolves a link:
  // "/api/health" keeps scheme, credentials, host and port and replaces path,
  // query and fragment.
  UrlResult<Url> join(std::string_view input) const;

  std::string_view scheme() const { return scheme_; }
  // http, https, ws, wss and ftp: the schemes whose hosts are domains and whose
  // paths are hierarchical.
  bool is_special() const { return special_; }
  // True for URLs such as "mailto:x" whose path is an opaque text.
  bool cannot_be_a_base() const { return opaque_path_; }

  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // As serialised: an IPv6 address in brackets, empty when there is no host.
  std::string_view host() const { return host_; }
  // The host to resolve or verify a certificate against: IPv6 without brackets.
  std::string_view hostname() const;
  // The explicit port, or the scheme's default; none for a non-special scheme
  // without a port. A port equal to the default is never kept explicitly.
  std::optional<std::uint16_t> port() const;
  std::optional<std::uint16_t> explicit_port() const { return port_; }
  // The serialised path ("/a/b"), or the opaque path of a cannot-be-a-base URL.
  std::string_view path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // What goes on an HTTP request line: path, then "?" and the query when there
  // is one; never the fragment.
  std::string request_target() const;
  // Scheme, host and effective port; two URLs with the same key can share a
  // connection.
  std::string origin_key() const;
  std::string href() const;

  // A request URL under this base: the path becomes "/api" followed by one
  // path segment per entry, each percent-encoded so that "/", "?", "#" and "%"
  // stay inside it. The base's path is replaced; its query and fragment stay.
  // An empty entry, "." and ".." are refused: servers that merge slashes, and
  // every parser on the way, would fold them into the neighbouring segments
  // and send the request to another route (DELETE /api/kv/delete/ is not a
  // delete of the key "").
  UrlResult<Url> with_api_path(std::span<const std::string_view> segments) const;
  UrlResult<Url> with_api_path(std::initializer_list<std::string_view> segments) const {
    return with_api_path(std::span<const std::string_view>(segments.begin(), segments.size()));
  }

  // Appends name=value, form-encoded, after any query the URL already has.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend struct UrlParser;
  Url() = default;
  void set_scheme(std::string scheme);
  Url with_path(std::string path) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string path_;  // "" (no segments), "/seg/seg", or the opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::optional<std::uint16_t> port_;
  std::uint16_t default_port_ = 0;  // 0: the scheme has none
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
};

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX" (upper case).
void append_form_urlencoded(std::string& out, std::string_view bytes);

// "%XX" with two hex digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// Splits a form-encoded text into its pairs ("+" read as a space, then
// percent-decoded); empty pieces between "&" are skipped. Values are bytes,
// not checked as UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace marlune::net
