#pragma once

#include <string>
#include <string_view>

namespace support {

std::string md5_hex(std::string_view data);     // lower-case hex
std::string sha256_hex(std::string_view data);  // lower-case hex
std::string sha256_raw(std::string_view data);  // 32 bytes

// Cryptographically random bytes (OpenSSL); used for ids, state and PKCE values.
std::string random_bytes(size_t count);
std::string random_hex(size_t chars);

}  // namespace support
