// Reading and writing described wire types in every format. These templates
// are defined in codec/describe.hpp and instantiated in each type's own .cpp,
// only for the directions and formats some caller uses
// (MARLUNE_CODEC_INSTANTIATE_JSON_READ and its siblings), so callers compile
// against declarations only and a missing one fails at link time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace marlune::json {
class Value;
}

namespace marlune::codec {

enum class MsgpackLayout : std::uint8_t;

// A whole document; JSON text may be followed by whitespace only.
template <class T>
Result<T> from_json(std::string_view text);
template <class T>
Result<T> from_value(const json::Value& value);
template <class T>
Result<T> from_msgpack(std::string_view bytes);

template <class T>
void write_json(std::string& out, const T& value);  // appends
template <class T>
std::string to_json(const T& value);
template <class T>
json::Value to_value(const T& value);
template <class T>
Result<void> write_msgpack(std::string& out, const T& value, MsgpackLayout layout);  // appends
template <class T>
Result<std::string> to_msgpack(const T& value, MsgpackLayout layout);

}  // namespace marlune::codec
