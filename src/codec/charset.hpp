// Text that arrives as bytes, decoded to UTF-8: the charset a server names in
// its Content-Type, or UTF-8 when it names none. Every decoding is total:
// bytes the charset does not define become U+FFFD, never a failure, so any
// answer can be shown in an error message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marlune::codec {

// Appends `in` as UTF-8 to `out`, each maximal invalid subpart replaced by
// U+FFFD (the Unicode standard's recommended practice). Unless `final`, a
// valid but incomplete sequence at the very end is left undecoded, for a
// caller that reads a stream in pieces: returns how many bytes were consumed.
std::size_t append_utf8_lossy(std::string_view in, std::string& out, bool final = true);

// `bytes` as UTF-8 text, invalid sequences replaced.
std::string utf8_lossy(std::string_view bytes);

// The "charset" parameter of a Content-Type field value ("text/plain;
// charset=latin1"): parameter names in any case, blanks around ";" and "=",
// quoted values with their escapes. None when there is no such parameter.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` decoded by the charset `label` names (in any case): UTF-8,
// US-ASCII, ISO-8859-1, windows-1252, UTF-16LE, UTF-16BE and UTF-16, under
// their common aliases. An unknown label, or none, means UTF-8. A byte order
// mark at the start names the charset itself and is dropped, as in a
// browser: it is the more reliable of the two.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

// The body of an answer as text, by the charset its Content-Type value names
// (UTF-8 without one).
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace marlune::codec
