// The loader's look at a file that its name does not lead to a reader for: no
// crash on any input; a text verdict gives valid UTF-8 (the bytes themselves
// for UTF-8), a refusal always names the kind; the zip and compound-file
// directory walks stay inside the bytes.
#include "orvex_engine/io/content_kind.h"
#include "support/text.h"
#include "support/text_encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_text_kind: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const support::text::DecodedText decoded = support::text::decode_text_bytes(input);
    if (decoded.ok()) {
        const std::string_view text = decoded.text(input);
        if (!support::text::is_valid_utf8(text)) fail("text verdict with invalid UTF-8");
        if (text.find('\0') != std::string_view::npos) fail("text verdict with a NUL");
        if (decoded.encoding == support::text::Encoding::Utf8 && text != input.substr(decoded.bom))
            fail("UTF-8 text changed");
    } else if (decoded.line == 0) {
        fail("refusal without a line");
    }
    for (const orvex::io::ContentKind& kind :
         {orvex::io::container_kind(input), orvex::io::binary_kind(input)}) {
        if (kind.reader == orvex::io::ContentKind::Reader::None &&
            (kind.description.empty() || kind.advice.empty()))
            fail("refusal without a kind");
        if (kind.reader == orvex::io::ContentKind::Reader::Media && kind.media_type.empty())
            fail("media without a type");
    }
    return 0;
}
