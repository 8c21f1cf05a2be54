// JSON text to MessagePack bytes of the same values: the compact form a large
// answer is read into on a worker thread, so that the thread holding the
// interpreter lock only builds objects from it. The text is read by the JSON
// text cursor, so exactly the same texts are accepted and every number reads
// as the record reader reads it: a non-negative integer as uint, a negative
// one as int, anything else (fractions, exponents, integers beyond 64 bits,
// "-0") as float 64. Strings arrive unescaped. Arrays and maps take 32-bit
// headers, filled in when their length is known; scalars take their shortest
// encodings. The result reads back with MsgpackCursor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace marlune::codec {

// Any JSON document.
Result<std::string> json_to_msgpack(std::string_view text);

// A JSON array whose items are all objects (a list of records). Any other
// shape fails with an error that only says so: the record reader, run on the
// same text, gives the error to report.
Result<std::string> json_records_to_msgpack(std::string_view text);

// The one-pass path behind both: nullopt wherever it gives up (a syntax
// error, a number of more than 19 digits or out of range, nesting at the
// limit), which the two functions above then leave to the JSON text cursor.
// Where it does not give up, it gives the same bytes as the cursor's path.
std::optional<std::string> json_to_msgpack_fast(std::string_view text, bool records);

}  // namespace marlune::codec
