// Any bytes may arrive as a MessagePack body or frame. The cursor must refuse
// bad input with an error, never crash, and agree with itself: walking every
// value and skipping containers accept the same documents, and a document it
// accepts, written again by the writer, reads back to the same tokens. The
// writer's output is canonical, so writing that again changes nothing.
#include "codec/msgpack.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using marlune::codec::Kind;
using marlune::codec::MsgpackCursor;
using marlune::codec::MsgpackWriter;
using marlune::codec::Token;

void require(bool ok) {
  if (!ok) std::abort();
}

// A token copied out of the cursor (its text is only valid until the next
// call), or the end of a container, or a container that was skipped.
struct Event {
  enum class Type : std::uint8_t { Value, End, Skipped };
  Type type = Type::Value;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::uint64_t f_bits = 0;  // compared by bits, so that NaN equals itself
  std::string text;
  std::uint32_t count = 0;
  std::int8_t ext_type = 0;

  // The float 32 flag is left out: the writer widens every float to float 64.
  bool operator==(const Event&) const = default;
};

Event marker(Event::Type type, Kind kind) {
  Event event;
  event.type = type;
  event.kind = kind;
  return event;
}

bool is_container(Kind kind) { return kind == Kind::Array || kind == Kind::Map; }

Event to_event(const Token& token) {
  Event event;
  event.kind = token.kind;
  event.boolean = token.boolean;
  event.u = token.u;
  event.i = token.i;
  event.f_bits = std::bit_cast<std::uint64_t>(token.f);
  event.text = std::string(token.text);
  event.count = is_container(token.kind) ? token.count : 0;
  event.ext_type = token.ext_type;
  return event;
}

enum class Walk : std::uint8_t { Everything, SkipTop, SkipOddContainers };

struct Walked {
  std::vector<Event> events;
  std::size_t offset = 0;
};

// Walks a whole document without recursion, the way the type readers drive
// the cursor: more() before each array element and map entry.
std::optional<Walked> walk(std::string_view bytes, Walk mode) {
  struct Frame {
    Kind kind;
    bool value_pending;  // a map's key was read, its value comes next
  };
  MsgpackCursor cursor(bytes);
  Walked walked;
  std::vector<Frame> frames;
  std::size_t containers_seen = 0;

  const auto read_one = [&]() -> bool {
    const auto token = cursor.next();
    if (!token) return false;
    if (!is_container(token->kind)) {
      walked.events.push_back(to_event(*token));
      return true;
    }
    const bool skip_it = mode == Walk::SkipTop ? frames.empty()
                         : mode == Walk::SkipOddContainers ? (containers_seen++ % 2 == 1)
                                                           : false;
    if (skip_it) {
      walked.events.push_back(marker(Event::Type::Skipped, token->kind));
      return cursor.skip(*token).has_value();
    }
    walked.events.push_back(to_event(*token));
    frames.push_back({token->kind, false});
    return true;
  };

  if (!read_one()) return std::nullopt;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.value_pending) {
      frame.value_pending = false;
      if (!read_one()) return std::nullopt;
      continue;
    }
    const auto more = cursor.more();
    require(more.has_value());  // a container is open, so more() cannot fail
    if (!*more) {
      walked.events.push_back(marker(Event::Type::End, frame.kind));
      frames.pop_back();
      continue;
    }
    frame.value_pending = frame.kind == Kind::Map;
    if (!read_one()) return std::nullopt;
  }
  if (!cursor.finish()) return std::nullopt;
  walked.offset = cursor.offset();
  return walked;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string write(const std::vector<Event>& events) {
  MsgpackWriter writer;
  for (const Event& e : events) {
    require(e.type != Event::Type::Skipped);
    if (e.type == Event::Type::End) {
      e.kind == Kind::Map ? writer.end_map() : writer.end_array();
      continue;
    }
    switch (e.kind) {
      case Kind::Null: writer.null(); break;
      case Kind::Bool: writer.boolean(e.boolean); break;
      case Kind::UInt: writer.u64(e.u); break;
      case Kind::Int: writer.i64(e.i); break;
      case Kind::Float: writer.f64(std::bit_cast<double>(e.f_bits)); break;
      case Kind::String: writer.string(e.text); break;
      case Kind::Bytes: writer.bytes(as_bytes(e.text)); break;
      case Kind::Ext: writer.ext(e.ext_type, as_bytes(e.text)); break;
      case Kind::Array: writer.begin_array(e.count); break;
      case Kind::Map: writer.begin_map(e.count); break;
    }
  }
  require(!writer.error());  // what the cursor accepted is within every limit
  return writer.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto everything = walk(input, Walk::Everything);
  const auto skip_top = walk(input, Walk::SkipTop);
  const auto skip_odd = walk(input, Walk::SkipOddContainers);
  require(everything.has_value() == skip_top.has_value());
  require(everything.has_value() == skip_odd.has_value());
  if (!everything) return 0;
  require(everything->offset == size);

  const std::string encoded = write(everything->events);
  const auto again = walk(encoded, Walk::Everything);
  require(again.has_value());
  require(again->events == everything->events);
  require(write(again->events) == encoded);
  return 0;
}
