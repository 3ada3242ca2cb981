#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet; padding optional.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Accepts the standard and the URL-safe alphabet, with or without padding,
// ignoring white space; std::nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace support
