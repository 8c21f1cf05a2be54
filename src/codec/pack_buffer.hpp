// An output buffer for the direct writers: room is made once per value and the
// bytes are stored through a pointer, with none of std::string's per-byte
// bookkeeping. MessagePack forms are written exactly as MsgpackWriter writes
// them (the shortest integer and length encodings, float 64 for every float),
// so the same values give the same bytes either way.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace marlune::codec {

class PackBuffer {
 public:
  explicit PackBuffer(std::size_t expected = 256) { grow(expected); }
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;

  // Room for `n` more bytes; the pointer is valid until the next call.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(std::size_t n) { p_ += n; }
  void byte(std::uint8_t b) {
    room(1);
    *p_++ = static_cast<char>(b);
  }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - buffer_.data()); }
  char* at(std::size_t offset) { return buffer_.data() + offset; }

  std::string take() {
    buffer_.resize(size());
    p_ = end_ = nullptr;
    return std::move(buffer_);
  }

  // --- MessagePack forms

  void nil() { byte(0xc0); }
  void boolean(bool b) { byte(b ? 0xc3 : 0xc2); }
  void u64(std::uint64_t v) {
    if (v <= 0x7f) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return tagged(0xcc, v, 1);
    if (v <= 0xffff) return tagged(0xcd, v, 2);
    if (v <= 0xffff'ffff) return tagged(0xce, v, 4);
    tagged(0xcf, v, 8);
  }
  void i64(std::int64_t v) {
    if (v >= 0) return u64(static_cast<std::uint64_t>(v));
    if (v >= -32) return byte(static_cast<std::uint8_t>(v));
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= INT8_MIN) return tagged(0xd0, bits, 1);
    if (v >= INT16_MIN) return tagged(0xd1, bits, 2);
    if (v >= INT32_MIN) return tagged(0xd2, bits, 4);
    tagged(0xd3, bits, 8);
  }
  void f64(double v) { tagged(0xcb, std::bit_cast<std::uint64_t>(v), 8); }
  // Lengths beyond 32 bits are the caller's to refuse.
  void str_header(std::size_t n) {
    if (n <= 31) return byte(static_cast<std::uint8_t>(0xa0 | n));
    if (n <= 0xff) return tagged(0xd9, n, 1);
    if (n <= 0xffff) return tagged(0xda, n, 2);
    tagged(0xdb, n, 4);
  }
  void str(std::string_view s) {
    str_header(s.size());
    append(s);
  }
  void array_header(std::size_t n) { container_header(0x90, 0xdc, 0xdd, n); }
  void map_header(std::size_t n) { container_header(0x80, 0xde, 0xdf, n); }
  // A 32-bit array or map header whose count is filled in later.
  std::size_t open32(bool map) {
    const std::size_t at = size();
    tagged(map ? 0xdf : 0xdd, 0, 4);
    return at;
  }
  void close32(std::size_t at, std::uint32_t count) {
    char* p = buffer_.data() + at + 1;
    for (int i = 3; i >= 0; --i, count >>= 8) p[i] = static_cast<char>(count & 0xffu);
  }

 private:
  void tagged(std::uint8_t tag, std::uint64_t value, unsigned width) {
    char* p = room(9);
    p[0] = static_cast<char>(tag);
    for (unsigned i = width; i > 0; --i, value >>= 8) p[i] = static_cast<char>(value & 0xffu);
    p_ += width + 1;
  }
  void container_header(std::uint8_t fix, std::uint8_t tag16, std::uint8_t tag32, std::size_t n) {
    if (n <= 15) return byte(static_cast<std::uint8_t>(fix | n));
    if (n <= 0xffff) return tagged(tag16, n, 2);
    tagged(tag32, n, 4);
  }

  // Doubles the room (at least `n` more bytes), without clearing what is
  // about to be overwritten.
  void grow(std::size_t n) {
    const std::size_t used = buffer_.empty() ? 0 : size();
    const std::size_t capacity = std::max(used + n, 2 * buffer_.size());
    buffer_.resize_and_overwrite(capacity, [](char*, std::size_t count) { return count; });
    p_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }

  std::string buffer_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace marlune::codec
