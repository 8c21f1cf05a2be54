// Any bytes may arrive as a gzip body. Inflating them whole under a cap must
// never hold more than the cap and must fail, not truncate, past it; fed in
// chunks of any size, the streaming inflater must give the same bytes in
// chunks no larger than asked for; and what inflates, compressed again, must
// inflate back to itself.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/gzip.hpp"

using marlune::net::GzipInflater;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

struct Streamed {
  bool ok = false;
  std::string out;
};

// Past this the streamed output is not compared (the stream has no cap).
constexpr std::size_t kStreamCap = std::size_t{8} << 20;

Streamed inflate_in_chunks(std::string_view data, std::uint8_t seed) {
  Streamed result;
  GzipInflater inflater;
  std::size_t reads = 0;
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), 1 + (seed * 5 + reads++ * 11) % (std::size_t{seed} + 1));
    std::string_view chunk = data.substr(0, take);
    data.remove_prefix(take);
    for (;;) {
      const std::size_t room = 1 + (seed + reads) % 4096;
      const std::size_t before = result.out.size();
      auto n = inflater.inflate_some(chunk, result.out, room);
      if (!n) return result;
      require(*n <= room && result.out.size() == before + *n);
      if (result.out.size() > kStreamCap) return result;
      // Nothing out means it needs more: all it was given is taken (a stream
      // drops what is left over at that point).
      if (*n == 0) {
        require(chunk.empty());
        break;
      }
    }
  }
  result.ok = inflater.finish().has_value();
  return result;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  require(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  require(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// The first byte chooses the cap, the second how the input is cut; the rest
// is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] == 0xff ? std::size_t{4} << 20 : data[0];
  const std::uint8_t seed = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto whole = marlune::net::gunzip(body, limit);
  const auto streamed = inflate_in_chunks(body, seed);
  if (!whole) {
    require(!whole.error().message.empty());
    // Refused only for its size: the stream, which has no cap, reads it.
    if (streamed.ok) require(streamed.out.size() > limit);
    return 0;
  }
  require(whole->size() <= limit);
  require(streamed.ok && streamed.out == *whole);

  const auto again = marlune::net::gunzip(gzip(*whole), limit);
  require(again && *again == *whole);
  return 0;
}
