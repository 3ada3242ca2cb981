#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The one way a file's bytes become text: UTF-8 as it is, UTF-16 where a
// byte-order mark says so, Windows-1252 for a text that is no UTF-8. Nothing is
// ever replaced or dropped: bytes that fit none of these make the text
// undecodable, at a line the caller can name.
namespace support::text {

enum class Encoding { Utf8, Utf16LE, Utf16BE, Windows1252 };

// "UTF-8", "UTF-16LE", "UTF-16BE", "Windows-1252".
const char* encoding_name(Encoding encoding);

struct DecodedText {
    enum class Verdict {
        Text,         // text() is the text in UTF-8
        Binary,       // NUL bytes outside UTF-16: no text at all
        Undecodable,  // bytes that no encoding here reads, first at line()
    };
    Verdict verdict = Verdict::Text;
    Encoding encoding = Encoding::Utf8;
    // The 1-based line of the first NUL byte or undecodable byte.
    size_t line = 0;
    // Set when the text had to be converted; otherwise the bytes are the text
    // (without a UTF-8 byte-order mark), so a large UTF-8 file is not copied.
    std::optional<std::string> converted;
    size_t bom = 0;

    bool ok() const { return verdict == Verdict::Text; }
    // The text in UTF-8; bytes must be the ones decoded.
    std::string_view text(std::string_view bytes) const {
        return converted ? std::string_view(*converted) : bytes.substr(bom);
    }
};

// Reads bytes as text: a UTF-16 byte-order mark (FF FE, FE FF) gives UTF-16
// (an unpaired surrogate, an odd length or a NUL character is undecodable or
// binary); otherwise a NUL byte is binary; valid UTF-8 (a leading byte-order
// mark dropped) is taken as it is; a text without any UTF-8 sequence beyond
// ASCII is read as Windows-1252, unless it holds a byte that code page leaves
// undefined (81, 8D, 8F, 90, 9D). A text that mixes valid UTF-8 sequences with
// invalid bytes is undecodable at the first invalid one: read as Windows-1252
// its UTF-8 letters would turn into wrong ones.
DecodedText decode_text_bytes(std::string_view bytes);

}  // namespace support::text
