// Any bytes may come back from a server as its answer: status line, header
// fields, Content-Length or chunked framing, a gzip body. They are fed, cut
// into reads of varying sizes, to the pool's response parser the way the pool
// feeds it from a socket: once collecting the whole body under the body cap
// (send), once handing the body out chunk by chunk (open, then next).
// Whatever the cuts, both must agree on the head; a whole body that is read
// must be within its cap, match its Content-Length, and equal the streamed
// one; every chunk of a stream must be within the chunk size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "net/response_parser.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using marlune::net::BodyBuffer;
using marlune::net::GzipInflater;
using marlune::net::detail::ResponseParser;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// A connection's bytes, handed out in reads of the sizes a seed gives, then
// the end of the stream.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, std::uint8_t seed) : bytes_(bytes), seed_(seed) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t want = seed_ == 0 ? bytes_.size() : 1 + (seed_ * 7 + reads_++ * 13) % (seed_ + 1);
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes_.data(), std::min(want, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  std::uint8_t seed_;
  std::size_t reads_ = 0;
};

struct Limits {
  std::uint32_t header_bytes;
  std::size_t body_bytes;
  bool head_only;
  bool decompress;
};

struct Head {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  bool gzip = false;
  bool operator==(const Head&) const = default;
};

struct Outcome {
  bool head_read = false;
  bool length_over_cap = false;  // the head announced a body past the cap
  Head head;
  bool body_read = false;
  std::string body;
  std::size_t framed_bytes = 0;  // body bytes as framed on the wire (before inflating)
};

constexpr int kMaxInformational = 8;

// Reads heads until a final one, as the pool does with interim answers.
bool read_head(MemoryStream& stream, beast::flat_buffer& buffer, std::optional<ResponseParser>& parser,
               const Limits& limits, bool whole, Outcome& out) {
  for (int informational = 0;; ++informational) {
    parser.emplace();
    parser->set_limits(limits.header_bytes, whole ? std::optional(limits.body_bytes) : std::nullopt,
                       limits.head_only, limits.decompress);
    error_code ec;
    const std::size_t head_bytes = http::read_header(stream, buffer, *parser, ec);
    out.length_over_cap = ec == http::error::body_limit;
    if (ec || parser->head_too_large(head_bytes)) return false;
    const unsigned status = parser->status;
    if (status < 100 || status >= 200 || status == 101) break;
    if (informational + 1 >= kMaxInformational) return false;
  }
  out.head_read = true;
  out.head.status = parser->status;
  out.head.reason = parser->reason;
  out.head.gzip = limits.decompress && marlune::net::detail::take_gzip_coding(parser->headers);
  for (const auto& field : parser->headers) out.head.fields.emplace_back(field.name, field.value);
  return true;
}

Outcome read_whole(std::string_view bytes, std::uint8_t seed, const Limits& limits) {
  Outcome out;
  MemoryStream stream(bytes, seed);
  beast::flat_buffer buffer(std::size_t{limits.header_bytes} + 64 * 1024);
  std::optional<ResponseParser> parser;
  if (!read_head(stream, buffer, parser, limits, true, out)) return out;
  std::optional<GzipInflater> inflater;
  if (out.head.gzip) inflater.emplace();
  if (!parser->is_done()) {
    BodyBuffer body(limits.body_bytes);
    if (const auto length = parser->content_length(); length && !inflater) body.expect(*length);
    parser->body = &body;
    parser->inflater = inflater ? &*inflater : nullptr;
    error_code ec;
    http::read(stream, buffer, *parser, ec);
    parser->body = nullptr;
    parser->inflater = nullptr;
    require(body.size() <= limits.body_bytes);
    if (ec) {
      require(!parser->failure || !parser->failure->message.empty());
      return out;
    }
    out.body = body.take();
    // Without inflating, the body is exactly what its Content-Length said.
    if (const auto length = parser->content_length(); length && !inflater) require(out.body.size() == *length);
  }
  if (inflater && !inflater->finish()) return out;
  out.body_read = true;
  return out;
}

// Past this a stream's body is not compared (a stream has no cap of its own).
constexpr std::size_t kStreamCompareCap = std::size_t{16} << 20;

Outcome read_stream(std::string_view bytes, std::uint8_t seed, const Limits& limits) {
  Outcome out;
  MemoryStream stream(bytes, seed);
  beast::flat_buffer buffer(std::size_t{limits.header_bytes} + 64 * 1024);
  std::optional<ResponseParser> parser;
  if (!read_head(stream, buffer, parser, limits, false, out)) return out;
  std::optional<GzipInflater> inflater;
  if (out.head.gzip) inflater.emplace();
  std::string chunk;
  std::string raw;
  std::size_t raw_used = 0;
  for (;;) {
    chunk.clear();
    if (inflater) {
      std::string_view pending = std::string_view(raw).substr(raw_used);
      auto n = inflater->inflate_some(pending, chunk, marlune::net::detail::kMaxPiece);
      raw_used = raw.size() - pending.size();
      if (!n) return out;
      require(*n == chunk.size() && chunk.size() <= marlune::net::detail::kMaxPiece);
      if (*n > 0) {
        if (out.body.size() + chunk.size() > kStreamCompareCap) return out;
        out.body += chunk;
        continue;
      }
      raw.clear();
      raw_used = 0;
    }
    if (parser->is_done()) {
      if (inflater && !inflater->finish()) return out;
      out.body_read = true;
      return out;
    }
    parser->stream_out = inflater ? &raw : &chunk;
    const std::size_t before = inflater ? raw.size() : 0;
    error_code ec;
    http::read_some(stream, buffer, *parser, ec);
    parser->stream_out = nullptr;
    if (ec) return out;
    out.framed_bytes += inflater ? raw.size() - before : chunk.size();
    if (!inflater) {
      if (out.body.size() + chunk.size() > kStreamCompareCap) return out;
      out.body += chunk;
    }
  }
}

}  // namespace

// The first byte chooses the limits and whether the body is inflated, the
// second how the bytes are cut into reads; the rest is the answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const Limits limits{
      .header_bytes = (flags & 1) != 0 ? 64u * 1024 : 200u,
      .body_bytes = (flags & 2) != 0 ? std::size_t{1} << 20 : 100,
      .head_only = (flags & 4) != 0,
      .decompress = (flags & 8) == 0,
  };

  const Outcome whole = read_whole(bytes, seed, limits);
  const Outcome streamed = read_stream(bytes, seed, limits);
  const Outcome whole_at_once = read_whole(bytes, 0, limits);

  // Whether the head is taken never depends on how the bytes arrive (the
  // reason for a refusal may: a head past its cap that also announces a body
  // past the body's cap is refused for either), nor on the body's cap but for
  // a Content-Length past it, which a whole read refuses at once.
  require(whole.head_read == whole_at_once.head_read);
  if (whole.head_read != streamed.head_read) {
    require(!whole.head_read && (whole.length_over_cap || whole_at_once.length_over_cap));
    return 0;
  }
  if (!whole.head_read) return 0;
  require(whole.head == streamed.head && whole.head == whole_at_once.head);

  require(whole.body_read == whole_at_once.body_read);
  if (whole.body_read) {
    require(whole.body == whole_at_once.body);
    require(whole.body.size() <= limits.body_bytes);
    require(streamed.body_read && streamed.body == whole.body);
    if (limits.head_only) require(whole.body.empty());
  }
  // A stream the whole read refused only for its size: within both caps, it
  // must read whole as well (a gzip body's framing may exceed the cap a little).
  const std::size_t wire_cap =
      whole.head.gzip ? marlune::net::detail::gzip_wire_cap(limits.body_bytes) : limits.body_bytes;
  if (streamed.body_read && streamed.body.size() <= limits.body_bytes && streamed.framed_bytes <= wire_cap) {
    require(whole.body_read);
  }
  return 0;
}
