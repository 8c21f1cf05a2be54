// Base64 with the URL-safe alphabet ("-" and "_"), without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlune::utils {

// Refuses padding, characters outside the alphabet, an impossible length and
// non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace marlune::utils
