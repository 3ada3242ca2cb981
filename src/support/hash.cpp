/*
 * Hashes data through OpenSSL's one-shot digest call and draws random bytes, with the hex variants
 * made by passing raw bytes through one shared encoder.
 */
#include "support/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace support {

namespace {

std::string digest(std::string_view data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest computation failed");
    }
    // The digest is raw bytes and may contain zeros, so the string is built from the length: 16
    // for MD5, 32 for SHA-256.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

}  // namespace

std::string md5_hex(std::string_view data) {
    return to_hex(digest(data, EVP_md5()));
}

std::string sha256_hex(std::string_view data) {
    return to_hex(digest(data, EVP_sha256()));
}

std::string sha256_raw(std::string_view data) {
    return digest(data, EVP_sha256());
}

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    if (count == 0) return out;
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    // RAND_bytes takes an int, so a larger count goes straight to the kernel loop below, as does a
    // failed call.
    if (count <= static_cast<size_t>(INT32_MAX) && RAND_bytes(p, static_cast<int>(count)) == 1) return out;
    // Kernel randomness as a second source; ids and PKCE values must never be predictable.
    size_t done = 0;
    while (done < count) {
        // getrandom may deliver fewer bytes than asked, so the loop resumes at done; an
        // interrupted call is simply repeated.
        ssize_t n = getrandom(p + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no source of random bytes");
        done += static_cast<size_t>(n);
    }
    return out;
}

std::string random_hex(size_t chars) {
    // Rounds up for odd lengths: 5 chars draw 3 bytes, which give 6 digits, and the resize drops
    // the last.
    std::string hex = to_hex(random_bytes((chars + 1) / 2));
    hex.resize(chars);
    return hex;
}

}  // namespace support
