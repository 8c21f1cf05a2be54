/*
 * Wraps one zlib inflate stream that accepts only gzip framing, held in a heap State so the
 * inflater can be moved. inflate_into is the core loop: it fills a caller's buffer from the front
 * of an input view and restarts the stream at each concatenated member. inflate_some drives it in
 * bounded steps into a string, gunzip drives it through a BodyBuffer that caps the inflated size,
 * and finish reports input that stopped inside a member.
 */
#include "net/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "net/body_buffer.hpp"

namespace marlune::net {

namespace {
// Adding 16 to the window bits is zlib's switch to gzip decoding.
constexpr int kGzipOnly = 16 + MAX_WBITS;  // gzip framing only; zlib or raw deflate is corrupt here
constexpr std::size_t kStep = 32 * 1024;
}  // namespace

struct GzipInflater::State {
  z_stream stream{};
  // False when inflateInit2 failed: every inflate_into call then fails, and the destructor skips
  // inflateEnd.
  bool initialised = false;
  bool member_open = false;  // inside a gzip member (header seen, end not yet)
  // Lets the first member start without an inflateReset; every later member needs one.
  bool any_input = false;

  State() {
    initialised = inflateInit2(&stream, kGzipOnly) == Z_OK;
  }
  ~State() {
    if (initialised) inflateEnd(&stream);
  }
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {}
GzipInflater::~GzipInflater() = default;
GzipInflater::GzipInflater(GzipInflater&&) noexcept = default;
GzipInflater& GzipInflater::operator=(GzipInflater&&) noexcept = default;

void GzipInflater::reset() {
  // A moved-from inflater has no state left, so reset gives it a fresh one.
  if (!state_) state_ = std::make_unique<State>();
  if (state_->initialised) inflateReset(&state_->stream);
  state_->member_open = false;
  state_->any_input = false;
}

Result<std::size_t> GzipInflater::inflate_into(std::string_view& input, char* out, std::size_t room) {
  if (!state_ || !state_->initialised) return fail(ErrorKind::Decompress, "gzip decoder could not be initialised");
  State& s = *state_;
  std::size_t produced = 0;
  while (produced < room) {
    if (!s.member_open) {
      if (input.empty()) break;
      // A new member (the first, or one concatenated after a finished one).
      if (s.any_input) inflateReset(&s.stream);
      s.member_open = true;
    }
    s.any_input = true;
    // avail_in and avail_out are uInt, so a pass handles at most UINT_MAX bytes each way and the
    // loop takes the rest.
    const std::size_t step = std::min<std::size_t>(room - produced, UINT_MAX);
    s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    s.stream.next_out = reinterpret_cast<Bytef*>(out + produced);
    s.stream.avail_out = static_cast<uInt>(step);
    const uInt in_before = s.stream.avail_in;
    const int ret = inflate(&s.stream, Z_NO_FLUSH);
    const std::size_t consumed = in_before - s.stream.avail_in;
    const std::size_t written = step - s.stream.avail_out;
    input.remove_prefix(consumed);
    produced += written;
    // One member is done; continuing lets trailing bytes start the next member, or breaks out once
    // input is empty.
    if (ret == Z_STREAM_END) {
      s.member_open = false;
      continue;
    }
    // zlib can move nothing forward here. What was produced so far is returned, possibly 0, and
    // BodyBuffer::inflate treats 0 with input left as corrupt data.
    if (ret == Z_BUF_ERROR || (ret == Z_OK && consumed == 0 && written == 0)) break;  // needs more input
    if (ret != Z_OK) {
      const char* why = s.stream.msg != nullptr ? s.stream.msg : (ret == Z_MEM_ERROR ? "out of memory" : "corrupt data");
      return fail(ErrorKind::Decompress, std::string("invalid gzip data: ") + why);
    }
  }
  return produced;
}

Result<std::size_t> GzipInflater::inflate_some(std::string_view& input, std::string& out, std::size_t max_output) {
  std::size_t produced = 0;
  while (produced < max_output) {
    // In steps, so that a small input never makes `out` reserve much more than
    // it receives.
    const std::size_t room = std::min(kStep, max_output - produced);
    const std::size_t before = out.size();
    out.resize(before + room);
    auto n = inflate_into(input, out.data() + before, room);
    // Shrinks back to what was written: with room 32768 and n 1000, `out` grows by 1000 and the
    // loop stops because 1000 < 32768.
    out.resize(before + (n ? *n : 0));
    if (!n) return std::unexpected(std::move(n.error()));
    produced += *n;
    if (*n < room) break;
  }
  return produced;
}

Result<void> GzipInflater::finish() const {
  // member_open stays true from a member's header until its end marker.
  if (state_ && state_->member_open) return fail(ErrorKind::Decompress, "invalid gzip data: stream ends before its end marker");
  return {};
}

Result<std::string> gunzip(std::string_view data, std::size_t limit) {
  GzipInflater inflater;
  BodyBuffer out(limit);
  if (auto r = out.inflate(inflater, data); !r) return std::unexpected(std::move(r.error()));
  if (auto r = inflater.finish(); !r) return std::unexpected(std::move(r.error()));
  return out.take();
}

}  // namespace marlune::net
