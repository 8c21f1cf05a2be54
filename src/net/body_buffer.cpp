#include "net/body_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace marlune::net {

namespace {

// The first string doubles as it fills only up to this size: small bodies
// cost one allocation and no join, and regrowth never copies more than this.
constexpr std::size_t kFirstBytes = 1024 * 1024;
// Mapped blocks: their pages count only once written, so the size only sets
// how often the system is asked for more.
constexpr std::size_t kBlockBytes = 4 * 1024 * 1024;
// Inflated output asked for at a time: a small gzip body never makes the
// first string reserve much more than it receives.
constexpr std::size_t kInflateStep = 64 * 1024;

std::unexpected<Error> too_large(std::size_t limit) {
  return fail(ErrorKind::Protocol, "response body exceeds " + std::to_string(limit) + " bytes");
}

std::unexpected<Error> too_large_inflated(std::size_t limit) {
  return fail(ErrorKind::Decompress, "gzip body exceeds " + std::to_string(limit) + " bytes once inflated");
}

}  // namespace

BodyBuffer::~BodyBuffer() { release_blocks(); }

void BodyBuffer::release_blocks() noexcept {
  for (Block& p : blocks_) ::munmap(p.data, kBlockBytes);
  blocks_.clear();
}

void BodyBuffer::expect(std::uint64_t length) {
  if (size_ != 0 || !blocks_.empty()) return;
  expected_ = true;
  // Up to the cap: a length past it is refused by the parser before any body
  // byte, and pages reserved but never written cost no memory.
  first_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, limit_)));
}

bool BodyBuffer::first_has_room(std::size_t wanted) {
  if (!blocks_.empty()) return false;
  if (first_.capacity() > first_.size()) return true;
  if (expected_) return false;  // sized for the whole body already: more goes to blocks
  if (first_.capacity() >= kFirstBytes) return false;
  first_.reserve(std::min({std::max(first_.capacity() * 2, first_.size() + wanted), kFirstBytes, limit_}));
  return first_.capacity() > first_.size();
}

template <class Fill>
Result<std::size_t> BodyBuffer::write_some(std::size_t wanted, Fill&& fill) {
  const std::size_t left = limit_ - size_;
  if (first_has_room(wanted)) {
    const std::size_t before = first_.size();
    const std::size_t room = std::min({wanted, first_.capacity() - before, left});
    Result<std::size_t> written = 0;
    // Within the capacity: no reallocation, and no bytes cleared only to be overwritten.
    first_.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
      written = fill(data + before, room);
      return before + (written ? *written : 0);
    });
    if (written) size_ += *written;
    return written;
  }
  if (blocks_.empty() || blocks_.back().used == kBlockBytes) {
    blocks_.reserve(blocks_.size() + 1);  // so that a mapped block is never lost to a failed push
    void* mapped = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return fail(ErrorKind::Internal, "no memory left for the response body");
    blocks_.push_back({static_cast<char*>(mapped), 0});
  }
  Block& block = blocks_.back();
  const std::size_t room = std::min({wanted, kBlockBytes - block.used, left});
  auto written = fill(block.data + block.used, room);
  if (written) {
    block.used += *written;
    size_ += *written;
  }
  return written;
}

Result<void> BodyBuffer::append(std::string_view bytes) {
  if (bytes.size() > limit_ - size_) return too_large(limit_);
  while (!bytes.empty()) {
    auto n = write_some(bytes.size(), [&](char* out, std::size_t room) -> Result<std::size_t> {
      std::memcpy(out, bytes.data(), room);
      return room;
    });
    if (!n) return std::unexpected(std::move(n.error()));
    bytes.remove_prefix(*n);
  }
  return {};
}

Result<void> BodyBuffer::inflate(GzipInflater& inflater, std::string_view input) {
  for (;;) {
    Result<std::size_t> n;
    if (size_ == limit_) {
      // Full: a single further byte of output makes the body too large.
      char spill;
      n = inflater.inflate_into(input, &spill, 1);
      if (n && *n > 0) return too_large_inflated(limit_);
    } else {
      n = write_some(kInflateStep, [&](char* out, std::size_t room) { return inflater.inflate_into(input, out, room); });
    }
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (input.empty()) return {};
      return fail(ErrorKind::Decompress, "invalid gzip data: the decoder stopped making progress");
    }
  }
}

std::string BodyBuffer::take() {
  std::string out;
  if (blocks_.empty()) {
    out.swap(first_);
  } else {
    out.reserve(size_);
    out.append(first_);
    std::string().swap(first_);
    for (Block& p : blocks_) {
      out.append(p.data, p.used);
      ::munmap(p.data, kBlockBytes);
      p.data = nullptr;
    }
    blocks_.clear();
  }
  size_ = 0;
  return out;
}

}  // namespace marlune::net
