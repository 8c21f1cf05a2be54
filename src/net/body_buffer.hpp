// A response body collected in memory, up to a cap.
//
// One growing string would double its capacity as the body fills it, and each
// regrowth holds the old copy and the new one at once: a body that never ends
// (endless chunks, a gzip bomb) would cost two to three times the cap before
// it is refused, and the allocator would keep much of that afterwards. Here
// the body fills a first string (sized from Content-Length when the answer
// gives one, up to the cap) and then blocks of a fixed size mapped straight
// from the system.
// So a call holds at most the cap plus a little, the limit is checked before
// anything grows, and every block goes back to the system as soon as it is
// dropped. A whole body is joined into one string at the end, each block
// released as soon as it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/gzip.hpp"

namespace marlune::net {

class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t limit) noexcept : limit_(limit) {}
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Room for a body announced with this length (up to the limit), in one
  // allocation; call before the first byte.
  void expect(std::uint64_t length);

  // Fail, keeping what came before, once the body would pass the limit.
  Result<void> append(std::string_view bytes);
  Result<void> inflate(GzipInflater& inflater, std::string_view input);

  std::size_t size() const noexcept { return size_; }

  // The whole body in one string; the buffer is empty afterwards.
  std::string take();

 private:
  struct Block {
    char* data = nullptr;
    std::size_t used = 0;
  };

  // Writes at most `wanted` bytes (at least one; size_ < limit_) through
  // `fill(char* out, std::size_t room) -> Result<std::size_t>`.
  template <class Fill>
  Result<std::size_t> write_some(std::size_t wanted, Fill&& fill);
  // Whether the first string has room, growing it while it is small.
  bool first_has_room(std::size_t wanted);
  void release_blocks() noexcept;

  std::size_t limit_;
  std::size_t size_ = 0;
  bool expected_ = false;  // the first string was sized from an announced length
  std::string first_;
  std::vector<Block> blocks_;
};

}  // namespace marlune::net
