// One text as its characters' bytes, hashed and compared by value.
#pragma once
#include <cstdint>
#include <cstring>

#include "kavo/float_hash.hpp"

namespace kavo {

// `width` bytes a character, in the narrowest width that holds them (so equal
// texts have equal bytes); width 0: missing.
struct TextView {
    const char* data = nullptr;
    std::uint32_t bytes = 0;
    std::uint8_t width = 0;
};

inline std::uint64_t text_hash(const TextView& text) {
    std::uint64_t hash = mix64(std::uint64_t{text.bytes} * 4 + text.width);
    std::size_t i = 0;
    for (; i + 8 <= text.bytes; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data + i, 8);
        hash = mix64(hash ^ word);
    }
    std::uint64_t tail = 0;
    if (i < text.bytes) std::memcpy(&tail, text.data + i, text.bytes - i);
    return mix64(hash ^ tail);
}

inline bool same_text(const TextView& a, const TextView& b) {
    return a.width == b.width && a.bytes == b.bytes && std::memcmp(a.data, b.data, a.bytes) == 0;
}

}  // namespace kavo
