// Open-addressing set of 64-bit keys of a known most count; 0 marks an empty
// slot, so the key 0 (the bits of 0.0) is tracked by a flag of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/float_hash.hpp"

namespace kavo {

class BitsSet {
public:
    explicit BitsSet(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected) capacity <<= 1;
        slots_.assign(capacity, 0);
    }
    void insert(std::uint64_t bits) {
        if (bits == 0) {
            has_zero_ = true;
            return;
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = mix64(bits) & mask;
        while (slots_[slot] != 0 && slots_[slot] != bits) slot = (slot + 1) & mask;
        if (slots_[slot] == 0) {
            slots_[slot] = bits;
            ++count_;
        }
    }
    std::int64_t size() const { return count_ + (has_zero_ ? 1 : 0); }

private:
    std::vector<std::uint64_t> slots_;
    std::int64_t count_ = 0;
    bool has_zero_ = false;
};

}  // namespace kavo
