// Reading one HTTP/1.1 answer: the Beast parser that the pool feeds with the
// bytes of a connection, and the rules for what the answer's head says about
// its body. Kept apart from the pool's sockets so that the parsing can be
// driven from memory as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional/optional.hpp>

#include "net/body_buffer.hpp"
#include "net/error.hpp"
#include "net/gzip.hpp"
#include "net/headers.hpp"

namespace marlune::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::size_t kMaxPiece = 64 * 1024;  // largest piece a stream hands out after inflating

inline bool is_gzip_coding(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return iequals(value, "gzip") || iequals(value, "x-gzip");
}

// The most a gzip body whose inflated form fits `cap` bytes may take on the
// wire. Data that does not compress is stored as it is, with 5 bytes of
// framing per block, and zlib (the usual encoder) at its default memory level
// cuts blocks of about 16 KiB, not the 64 KiB a stored block can hold: its own
// bound for those settings (deflateBound) is n + n/4096 + n/16384 + n/2^25 + 7
// bytes of deflate data, to which gzip adds a 10-byte header and an 8-byte
// trailer. A larger compressed body is refused without being inflated.
constexpr std::uint64_t gzip_wire_cap(std::uint64_t cap) noexcept {
  const std::uint64_t overhead = (cap >> 12) + (cap >> 14) + (cap >> 25) + 7 + 18;
  return cap > UINT64_MAX - overhead ? UINT64_MAX : cap + overhead;
}

// Whether the body is gzip to inflate. If so, Content-Encoding and
// Content-Length go: they describe the compressed bytes, not what the caller
// gets.
inline bool take_gzip_coding(Headers& headers) {
  const auto coding = headers.find("content-encoding");
  if (!coding || !is_gzip_coding(*coding)) return false;
  headers.remove("content-encoding");
  headers.remove("content-length");
  return true;
}

// Collects status, reason and fields itself (no per-field allocations), and
// routes body bytes to whatever sink the current read names.
class ResponseParser final : public http::basic_parser<false> {
 public:
  unsigned status = 0;
  std::string reason;
  Headers headers;

  // Where body bytes go during a read: the whole body (inflated through
  // `inflater` when set), or the raw bytes a stream hands out next.
  BodyBuffer* body = nullptr;
  GzipInflater* inflater = nullptr;
  std::string* stream_out = nullptr;
  std::optional<Error> failure;  // why the body refused bytes

  // Set on a fresh parser, before the head is read: Beast checks a
  // Content-Length against the body limit as soon as the head ends. A whole
  // body has the pool's cap; a stream has none (its reader takes pieces).
  // The cap is on what the caller gets: a gzip body that will be inflated
  // (`inflates_gzip`) may take a little more on the wire (gzip_wire_cap), and
  // its inflated form is held to the cap itself.
  void set_limits(std::uint32_t max_header_bytes, std::optional<std::size_t> max_body_bytes, bool head_only,
                  bool inflates_gzip = false) {
    max_header_bytes_ = max_header_bytes;
    header_limit(max_header_bytes);
    body_limit(max_body_bytes ? boost::optional<std::uint64_t>(*max_body_bytes) : boost::none);
    skip(head_only);
    gzip_wire_limit_ = max_body_bytes && inflates_gzip ? std::optional(gzip_wire_cap(*max_body_bytes)) : std::nullopt;
    coding_seen_ = false;
  }

  // Beast holds a head to its limit only while the head is incomplete in its
  // buffer: one that arrives in a single read passes with a start line and
  // fields each up to the limit, nearly twice the limit in all. Checked on the
  // bytes the head took, the limit is the same however the bytes arrive.
  bool head_too_large(std::size_t head_bytes) const noexcept { return head_bytes > max_header_bytes_; }

 private:
  std::uint32_t max_header_bytes_ = 0;
  std::optional<std::uint64_t> gzip_wire_limit_;  // the body limit once the body turns out to be gzip
  bool coding_seen_ = false;

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, beast::string_view text, int, error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(text.data(), text.size());
    headers.reserve(512, 16);  // typical answers fit: one allocation each, no regrowth
  }

  void on_field_impl(http::field field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (!headers.add({name.data(), name.size()}, {value.data(), value.size()})) {
      ec = http::error::header_limit;
      return;
    }
    // The first Content-Encoding field decides, as in take_gzip_coding; every
    // field is read before Beast holds a Content-Length to the body limit.
    if (field == http::field::content_encoding && !coding_seen_) {
      coding_seen_ = true;
      if (gzip_wire_limit_ && is_gzip_coding({value.data(), value.size()})) body_limit(*gzip_wire_limit_);
    }
  }

  void on_header_impl(error_code&) override {}

  // Called as the head ends, before a sink is named: send() sizes the body
  // from content_length() itself.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view data, error_code& ec) {
    const std::string_view bytes(data.data(), data.size());
    Result<void> taken;
    if (body != nullptr) taken = inflater != nullptr ? body->inflate(*inflater, bytes) : body->append(bytes);
    else if (stream_out != nullptr) stream_out->append(bytes);
    else taken = fail(ErrorKind::Internal, "response body arrived with nowhere to go");
    if (!taken) {
      failure = std::move(taken.error());
      ec = http::error::bad_chunk;
      return 0;
    }
    return bytes.size();
  }
};

}  // namespace marlune::net::detail
