// The two interfaces that let one description per wire type drive every
// reader and writer: a Cursor reads tokens from an encoded document, a Sink
// writes values into one.
//
// Cursors: JsonTextCursor (json_reader.hpp), JsonValueCursor (json_value.hpp),
// MsgpackCursor (msgpack.hpp). Sinks: JsonTextWriter (json_writer.hpp),
// JsonValueBuilder (json_value.hpp), MsgpackWriter (msgpack.hpp).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/token.hpp"

namespace marlune::codec {

// A Cursor walks one document value by value.
//  - next(): the token of the next value. A token of Kind::Array or Kind::Map
//    opens that container (opening deeper than kMaxDepth fails). Inside a map,
//    next() yields the key token, then next() the value.
//  - more(): inside the innermost open container, true when another element
//    (array) or entry (map) follows; false when it ends, which closes it.
//  - skip(token): after next() returned `token`, consumes the rest of that
//    value (the whole container it opened; nothing for a scalar).
//  - finish(): after the top value, checks that nothing but whitespace (JSON
//    text) or nothing at all (MessagePack) follows: "trailing characters".
//  - error(message): an Error carrying the message and the cursor's current
//    position when the format has one (JSON text), so that errors found by
//    the type readers are placed like the cursor's own.
//  - too_many_elements(expected): the error for an array longer than the
//    structure read from it, in the format's own words.
//  - human_readable: whether values with a text and a byte form (UUID) take
//    the text form.
template <class C>
concept Cursor = requires(C& c, const C& cc, const Token& t, std::string m, std::size_t n) {
  { c.next() } -> std::same_as<Result<Token>>;
  { c.more() } -> std::same_as<Result<bool>>;
  { c.skip(t) } -> std::same_as<Result<void>>;
  { c.finish() } -> std::same_as<Result<void>>;
  { cc.error(m) } -> std::same_as<Error>;
  { cc.too_many_elements(n) } -> std::same_as<Error>;
  { C::human_readable } -> std::convertible_to<bool>;
};

// A Sink receives one value as a sequence of calls. Containers state their
// length up front (MessagePack needs it; JSON ignores it). A structure is
// written as begin_struct(fields written), then field(key) before each value:
// JSON and named MessagePack write an object/map with the keys, compact
// MessagePack an array of the values alone.
// Writers do not fail on the way; a sink that can fail (MessagePack past its
// nesting limit) keeps the first error and reports it from error().
template <class S>
concept Sink = requires(S& s, std::string_view text, std::span<const std::uint8_t> bytes, std::size_t n) {
  s.null();
  s.boolean(true);
  s.u64(std::uint64_t{0});
  s.i64(std::int64_t{0});
  s.f64(0.0);
  s.string(text);
  s.bytes(bytes);
  s.begin_array(n);
  s.end_array();
  s.begin_map(n);
  s.key(text);
  s.end_map();
  s.begin_struct(n);
  s.field(text);
  s.end_struct();
  { S::human_readable } -> std::convertible_to<bool>;
};

}  // namespace marlune::codec
