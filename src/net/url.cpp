/*
 * Parses URLs with the URL standard's basic parser and builds the strings the client sends. Input
 * is trimmed and stripped of tabs and newlines, then UrlParser walks it byte by byte, state by
 * state, writing each component into Url already percent-encoded with the byte set for that
 * component. Hosts go through parse_host, which yields an IPv6, IPv4, domain or opaque host in
 * serialised form. Url's accessors then assemble the request target, origin key or href from those
 * stored strings. Form encoding and percent decoding helpers stand apart from the parser.
 */
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace marlune::net {
namespace {

// Returned by at() before and past the input; it never equals a byte, since byte_of yields 0 to
// 255.
constexpr int kEof = -1;

unsigned char byte_of(char ch) { return static_cast<unsigned char>(ch); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(int c) { return is_digit(c) || is_alpha(c); }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires is_hex(c). OR-ing with 0x20 lowercases a letter, so 'B' (0x42) becomes 'b' and gives
// 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII only: bytes at or above 0x80 come back unchanged.
char to_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }

// A set of bytes that must be written as "%XX" in some part of a URL.
struct ByteSet {
  // There are 256 bits in four 64-bit words, and byte b is bit b&63 of word b>>6; for example, '%'
  // (37) is bit 37 of word 0.
  std::array<std::uint64_t, 4> bits{};
  constexpr ByteSet& add(unsigned b) {
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    return *this;
  }
  constexpr bool has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (char ch : extra) set.add(static_cast<unsigned char>(ch));
  return set;
}

// Besides the controls below 0x20, this covers DEL and every non-ASCII byte, so UTF-8 bytes are
// always escaped.
constexpr ByteSet c0_control_set() {
  ByteSet set;
  for (unsigned b = 0; b < 0x20; ++b) set.add(b);
  for (unsigned b = 0x7F; b < 0x100; ++b) set.add(b);
  return set;
}

constexpr ByteSet kC0Control = c0_control_set();
constexpr ByteSet kFragmentSet = with(kC0Control, " \"<>`");
constexpr ByteSet kQuerySet = with(kC0Control, " \"#<>");
constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr ByteSet kPathSet = with(kQuerySet, "?`{}");
// Each set extends the one before it, so userinfo escapes everything the path does, and the path
// everything the query does.
constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");
// One request-path segment: also "/" so it cannot split, and "%" so that
// whatever the caller wrote arrives byte for byte instead of being decoded.
constexpr ByteSet kSegmentSet = with(kPathSet, "/%");
// Special schemes read a backslash as a slash, so it is escaped in a segment for them.
constexpr ByteSet kSpecialSegmentSet = with(kSegmentSet, "\\");

// The explicit length of 17 is needed because the literal begins with a NUL, where a plain
// string_view constructor would stop.
constexpr std::string_view kForbiddenHostBytes{"\0\t\n\r #/:<>?@[\\]^|", 17};
constexpr ByteSet kForbiddenHost = with(ByteSet{}, kForbiddenHostBytes);
// Beyond the host set, a domain also refuses controls, non-ASCII bytes and any '%' still present
// after decoding.
constexpr ByteSet kForbiddenDomain = with(with(kC0Control, kForbiddenHostBytes), "%");

constexpr char kUpperHex[] = "0123456789ABCDEF";

// For example, 0x2F is written as "%2F".
void append_percent_byte(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 15];
}

void encode_byte(std::string& out, char ch, const ByteSet& set) {
  if (set.has(byte_of(ch))) {
    append_percent_byte(out, byte_of(ch));
  } else {
    out += ch;
  }
}

void encode_into(std::string& out, std::string_view in, const ByteSet& set) {
  for (char ch : in) encode_byte(out, ch, set);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Path bytes are kept as written, so the percent-encoded spellings of a dot must count as dot
// segments too.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

struct SchemeInfo {
  std::string_view name;
  std::uint16_t default_port;  // 0: none
};
// Only these schemes set special_, which turns on backslash-as-slash, a required host, host
// decoding and default ports.
constexpr std::array<SchemeInfo, 5> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const SchemeInfo* find_special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

void append_number(std::string& out, unsigned value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// ---- Hosts ----------------------------------------------------------------

struct Host {
  std::string text;  // serialised
  HostKind kind;
};

using HostResult = std::expected<Host, std::string_view>;

constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

// piece is the next 16-bit group to fill, and compress is the group index where "::" stood, or -1.
// Groups after "::" are shifted to the end afterwards.
std::expected<std::array<std::uint16_t, 8>, std::string_view> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) { return i < n ? static_cast<int>(byte_of(in[i])) : kEof; };
  int piece = 0;
  int compress = -1;
  std::ptrdiff_t p = 0;
  const auto fail = std::unexpected(kInvalidIpv6);

  // A leading colon must begin "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    // A colon here follows a separator, so this is the "::"; a second one fails.
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece has at most four hex digits; a fifth leaves p on a hex digit, which fails at the
    // separator check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail;
      // The digits just read were the first IPv4 number, so p rewinds to read them again as
      // decimal.
      p -= length;
      // The IPv4 address needs two free pieces, so at most six may already be filled.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            return fail;  // no leading zeros
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return fail;
          ++p;
        }
        // Two numbers fill one piece: "192.168" gives 192*256+168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end fails.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Example "::1": the leading "::" sets piece and compress to 1, the 1 lands in address[1] and
    // piece becomes 2, so one swap moves it to address[7], giving 0:0:0:0:0:0:0:1.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", all eight pieces must be filled.
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting best at 1 means a run must hold two zeros, and using a strict comparison keeps the
  // first of equal runs. For example, [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // At the start both colons are written; elsewhere the piece before the run has already
      // written one. [1,0,0,0,0,0,0,0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char digits[8];
    // Base 16 gives lowercase digits with no leading zeros.
    auto end = std::to_chars(digits, digits + sizeof digits, address[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Values are capped well above 2^32 so that long digit strings cannot
// overflow yet still compare as too large.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// A "0x" prefix means hex and a lone leading "0" means octal. "010" gives 8, "08" fails, and "0x"
// with nothing after it gives 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    const int c = byte_of(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kIpv4NumberCap);
  }
  return value;
}

// Whether a domain must be read as an IPv4 address: its last label (ignoring
// one trailing dot) is all digits or a valid IPv4 number such as "0x1f".
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  // An all-digit label counts even when it is not a valid number, such as "09", so such a host
  // fails in parse_ipv4 instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// One to four numbers: every one but the last must fit a byte, and the last fills the remaining
// bytes. "127.1" gives 1 + (127 << 24), which is 127.0.0.1.
std::expected<std::uint32_t, std::string_view> parse_ipv4(std::string_view in) {
  if (in.ends_with('.')) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = in.find('.', start);
    const auto part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails, and so does an empty one, since parse_ipv4_number refuses empty input.
    if (count == 4) return std::unexpected(kInvalidIpv4);
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(kInvalidIpv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(kInvalidIpv4);
  }
  const std::uint64_t last = numbers[count - 1];
  // The last number must fit the bytes left: below 2^32 when it stands alone, below 256 as the
  // fourth.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(kInvalidIpv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_number(out, (address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

HostResult parse_opaque_host(std::string_view in) {
  for (char ch : in) {
    if (kForbiddenHost.has(byte_of(ch))) return std::unexpected(kInvalidDomainChar);
  }
  // Non-special schemes allow an empty host.
  Host host{{}, in.empty() ? HostKind::empty : HostKind::opaque};
  // An opaque host is kept as written, except that controls and non-ASCII bytes are escaped.
  encode_into(host.text, in, kC0Control);
  return host;
}

HostResult parse_host(std::string_view in, bool special) {
  if (in.starts_with('[')) {
    if (in.size() < 2 || !in.ends_with(']')) return std::unexpected(kInvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{serialize_ipv6(*address), HostKind::ipv6};
  }
  if (!special) return parse_opaque_host(in);

  // Special hosts are decoded, then lowercased, so "EX%41MPLE" becomes "example". There is no
  // international domain mapping: any non-ASCII byte is refused.
  std::string domain = percent_decode(in);
  for (char& ch : domain) {
    if (byte_of(ch) >= 0x80) return std::unexpected("invalid international domain name");
    ch = to_lower(ch);
  }
  for (char ch : domain) {
    if (kForbiddenDomain.has(byte_of(ch))) return std::unexpected(kInvalidDomainChar);
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(address.error());
    return Host{serialize_ipv4(*address), HostKind::ipv4};
  }
  return Host{std::move(domain), HostKind::domain};
}

UrlError invalid(std::string message) { return UrlError{UrlError::Kind::invalid, std::move(message)}; }

}  // namespace

// ---- The parser -------------------------------------------------------------

// The standard's basic URL parser, without state override: one pass over the
// input in which each state reads the byte at `p` and may move `p` back to
// hand the same byte to the next state.
struct UrlParser {
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };
  using Step = std::expected<void, std::string_view>;

  std::string_view in;
  // Null for Url::parse; for join, it is the Url being joined from.
  const Url* base;
  Url url;
  State state = State::scheme_start;
  // Collects the scheme, the authority text, the host, the port digits, or the current path
  // segment, depending on the state.
  std::string buffer;
  std::ptrdiff_t p = 0;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  // The first ':' in userinfo splits the user from the password; any later colon is escaped into
  // the password.
  bool password_token_seen = false;

  UrlParser(std::string_view input, const Url* base_url) : in(input), base(base_url) {}

  // Both a negative index and one past the end read as kEof, which lets p = -1 restart the scan.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in.size()) ? byte_of(in[i]) : kEof;
  }
  bool is_slash(int c) const { return c == '/' || (url.special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  void copy_authority_from_base() {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.host_kind_ = base->host_kind_;
    url.port_ = base->port_;
  }
  void start_query() {
    url.query_.emplace();
    state = State::query;
  }
  void start_fragment() {
    url.fragment_.emplace();
    state = State::fragment;
  }
  void shorten_path() {
    // Each segment in path_ is stored with its leading '/', so cutting at the last '/' drops one
    // segment; "/a" becomes "", which request_target sends as "/".
    const auto slash = url.path_.rfind('/');
    if (slash != std::string::npos) url.path_.erase(slash);
  }
  Step take_host(bool special) {
    auto host = parse_host(buffer, special);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(host->text);
    url.host_kind_ = host->kind;
    buffer.clear();
    return {};
  }

  Step step(int c) {
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        return {};

      case State::scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (buffer == "file") return std::unexpected("file URLs are not supported");
          url.set_scheme(std::move(buffer));
          buffer.clear();
          // A special scheme that matches the base's scheme may still be relative: "http:foo"
          // against an http base.
          if (url.special_ && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url.special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer.clear();
          state = State::no_scheme;
          // p is -1 because run() increments it before the next step, so the scan restarts at byte
          // 0.
          p = -1;
        }
        return {};

      case State::no_scheme:
        if (base == nullptr) return std::unexpected("relative URL without a base");
        if (base->opaque_path_) {
          // A base with an opaque path can only take a fragment-only reference.
          if (c != '#') return std::unexpected("relative URL with a cannot-be-a-base base");
          url.set_scheme(base->scheme_);
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          start_fragment();
        } else {
          state = State::relative;
          --p;
        }
        return {};

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        return {};

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        return {};

      case State::relative:
        url.set_scheme(base->scheme_);
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        return {};

      case State::relative_slash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        return {};

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        return {};

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        return {};

      case State::authority:
        if (c == '@') {
          // A second '@' means the previous one belonged to the userinfo, so it is written back
          // escaped. For "a@b@host", the username becomes "a%40b"; '%' is not in kUserinfoSet, so
          // the escape survives.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password_ : url.username_, ch, kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return std::unexpected("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        return {};

      case State::host:
        // Brackets shield the colons of an IPv6 address from being read as the port separator.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected("empty host");
          if (auto r = take_host(url.special_); !r) return r;
          state = State::port;
        } else if (ends_authority(c)) {
          --p;
          // A non-special URL may have an empty host; a special one may not.
          if (url.special_ && buffer.empty()) return std::unexpected("empty host");
          if (auto r = take_host(url.special_); !r) return r;
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        return {};

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<unsigned>(digit - '0');
              // The check on each digit keeps a long digit string from overflowing.
              if (port > 65535) return std::unexpected("invalid port number");
            }
            if (url.default_port_ != 0 && port == url.default_port_) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected("invalid port number");
        }
        return {};

      case State::path_start:
        if (url.special_) {
          state = State::path;
          // A special URL always has a path, and its leading slash or backslash is consumed here.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        return {};

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          // A dot segment at the very end still leaves a trailing slash.
          const bool more_follows = is_slash(c);
          // "/a/b/../c" gives "/a/c", and "/a/b/.." ends as "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!more_follows) url.path_ += '/';
          } else if (is_single_dot(buffer)) {
            if (!more_follows) url.path_ += '/';
          } else {
            url.path_ += '/';
            url.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          // Bytes are kept as written except those in kPathSet; '%' is not in it, so existing
          // escapes pass through unchanged.
          encode_byte(buffer, static_cast<char>(c), kPathSet);
        }
        return {};

      case State::opaque_path:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space just before "?" or "#" is encoded so that it is not lost
          // as trailing space if the query or fragment is ever removed.
          const int next = at(p + 1);
          url.path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          encode_byte(url.path_, static_cast<char>(c), kC0Control);
        }
        return {};

      case State::query:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Special schemes also escape the apostrophe in the query.
          encode_byte(*url.query_, static_cast<char>(c), url.special_ ? kSpecialQuerySet : kQuerySet);
        }
        return {};

      case State::fragment:
        if (c != kEof) encode_byte(*url.fragment_, static_cast<char>(c), kFragmentSet);
        return {};
    }
    return {};
  }

  UrlResult<Url> run() {
    const auto end = static_cast<std::ptrdiff_t>(in.size());
    // A state that moves p back makes the loop read kEof again, so kEof can reach several states
    // in a row (host, path_start, path) before the loop breaks.
    for (p = 0;; ++p) {
      if (auto r = step(at(p)); !r) return std::unexpected(invalid(std::string(r.error())));
      if (p >= end) break;
    }
    return std::move(url);
  }
};

namespace {

UrlResult<Url> parse_with_base(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines
  // anywhere: URLs pasted from configuration files often carry them.
  const auto first = std::find_if(input.begin(), input.end(), [](char ch) { return byte_of(ch) > 0x20; });
  const auto last = std::find_if(input.rbegin(), input.rend(), [](char ch) { return byte_of(ch) > 0x20; }).base();
  // Input made only of such bytes becomes empty.
  input = first < last ? std::string_view(first, last) : std::string_view();

  std::string cleaned;
  // A copy is made only when there is something to remove.
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    input = cleaned;
  }
  return UrlParser(input, base).run();
}

}  // namespace

UrlResult<Url> Url::parse(std::string_view input) { return parse_with_base(input, nullptr); }

UrlResult<Url> Url::join(std::string_view input) const { return parse_with_base(input, this); }

void Url::set_scheme(std::string scheme) {
  scheme_ = std::move(scheme);
  // The special flag and the default port follow the scheme, so any scheme change must go through
  // here.
  const SchemeInfo* info = find_special_scheme(scheme_);
  special_ = info != nullptr;
  default_port_ = info != nullptr ? info->default_port : 0;
}

std::string_view Url::hostname() const {
  std::string_view host = host_;
  // Strips the brackets that serialize_ipv6 adds, so the address can be used on its own.
  if (host_kind_ == HostKind::ipv6) host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::uint16_t> Url::port() const {
  if (port_) return port_;
  if (default_port_ != 0) return default_port_;
  return std::nullopt;
}

std::string Url::request_target() const {
  std::string out;
  out.reserve(path_.size() + 1 + (query_ ? query_->size() + 1 : 0));
  // An empty path is sent as "/", and the fragment is never part of the target.
  out += path_.empty() ? std::string_view("/") : std::string_view(path_);
  if (query_) {
    out += '?';
    out += *query_;
  }
  return out;
}

std::string Url::origin_key() const {
  std::string out;
  out.reserve(scheme_.size() + host_.size() + 9);
  out += scheme_;
  out += "://";
  out += host_;
  if (auto effective = port()) {
    out += ':';
    append_number(out, *effective);
  }
  return out;
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  // "//" is written only when there is a host, including an empty one.
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      append_number(out, *port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without "/." a path whose first segment is empty would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// Builds a Url with this one's scheme, userinfo, host, port, query and fragment, and the given
// path.
Url Url::with_path(std::string path) const {
  Url out;
  out.scheme_ = scheme_;
  out.username_ = username_;
  out.password_ = password_;
  out.host_ = host_;
  out.path_ = std::move(path);
  out.query_ = query_;
  out.fragment_ = fragment_;
  out.port_ = port_;
  out.default_port_ = default_port_;
  out.host_kind_ = host_kind_;
  out.special_ = special_;
  return out;
}

// Replaces the path with "/api" followed by the escaped segments: {"users", "a/b"} gives
// "/api/users/a%2Fb". Only a URL with an opaque path is refused.
UrlResult<Url> Url::with_api_path(std::span<const std::string_view> segments) const {
  if (opaque_path_) return std::unexpected(UrlError{UrlError::Kind::cannot_be_a_base, "base URL cannot be a base"});
  const ByteSet& set = special_ ? kSpecialSegmentSet : kSegmentSet;
  std::size_t size = 4;
  for (auto segment : segments) size += segment.size() + 1;
  std::string path;
  // The extra quarter leaves room for escapes without reallocating.
  path.reserve(size + size / 4);
  path += "/api";
  for (auto segment : segments) {
    if (segment.empty()) {
      return std::unexpected(
          invalid("path segment \"\" refused: an empty segment can be merged with its neighbour and change the route"));
    }
    // Only the bare dots need refusing, because '%' is in the segment sets: "%2e" becomes "%252e"
    // and is never read as a dot.
    if (segment == "." || segment == "..") {
      return std::unexpected(invalid("path segment \"" + std::string(segment) +
                                     "\" refused: a dot segment would be folded into the path and change the route"));
    }
    path += '/';
    encode_into(path, segment, set);
  }
  return with_path(std::move(path));
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // An existing but empty query receives no leading '&'.
  std::string& query = query_ ? *query_ : query_.emplace();
  if (!query.empty()) query += '&';
  append_form_urlencoded(query, name);
  query += '=';
  append_form_urlencoded(query, value);
}

// Only letters, digits and "*-._" pass through unchanged, and a space becomes '+': "a b&c" becomes
// "a+b%26c".
void append_form_urlencoded(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    const int c = byte_of(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent_byte(out, byte_of(ch));
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'; a malformed one such as "%4" or "%zz" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(byte_of(text[i + 1])) && is_hex(byte_of(text[i + 2]))) {
      out += static_cast<char>(hex_value(byte_of(text[i + 1])) * 16 + hex_value(byte_of(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  auto decode = [](std::string_view part) {
    // '+' becomes a space before decoding, so an encoded "%2B" still decodes to '+'.
    std::string plus_as_space(part);
    for (char& ch : plus_as_space) {
      if (ch == '+') ch = ' ';
    }
    return percent_decode(plus_as_space);
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces are skipped, and a piece without '=' gets an empty value: "a=1&&b" gives
    // ("a","1") and ("b","").
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace marlune::net
