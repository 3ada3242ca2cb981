#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// A text kept deflated, for copies that are rarely read again (undo steps of a
// large table). Large texts are cut into blocks that threads deflate and
// inflate side by side, so a copy of tens of megabytes takes a fraction of a
// second either way.
class CompressedText {
  public:
    CompressedText() = default;
    explicit CompressedText(std::string_view text);

    // The text as it was given.
    std::string text() const;
    size_t size() const { return original_size; }
    // Bytes held for the deflated blocks.
    size_t stored_bytes() const;

  private:
    struct Block {
        std::string deflated;
        size_t size = 0;  // bytes of text it holds
    };
    std::vector<Block> blocks;
    size_t original_size = 0;
};

}  // namespace support
