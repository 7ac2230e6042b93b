// A table of distinct texts, each numbered once by value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/scratch_vector.hpp"
#include "kavo/text_view.hpp"

namespace kavo {

struct TextSlot {
    std::uint64_t hash = 0;
    std::int64_t code = -1;  // -1: empty
};

// Codes 0, 1, ... of distinct texts in the order they are first given, by
// open addressing over the codes; grows at half load. The texts are not
// copied: `keys` views them where they lie.
class TextTable {
public:
    explicit TextTable(ScratchVector<TextView>& keys) : keys_(keys), slots_(64) {}

    std::int64_t code_of(const TextView& key) {
        const std::uint64_t h = text_hash(key);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
            TextSlot& entry = slots_[slot];
            if (entry.code < 0) {
                entry.hash = h;
                entry.code = static_cast<std::int64_t>(keys_.size());
                keys_.push_back(key);
                if (2 * keys_.size() > slots_.size()) grow();
                return static_cast<std::int64_t>(keys_.size()) - 1;
            }
            if (entry.hash == h && same_text(keys_[static_cast<std::size_t>(entry.code)], key)) return entry.code;
        }
    }

private:
    void grow() {
        ScratchVector<TextSlot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const TextSlot& entry : old) {
            if (entry.code < 0) continue;
            std::size_t slot = entry.hash & mask;
            while (slots_[slot].code >= 0) slot = (slot + 1) & mask;
            slots_[slot] = entry;
        }
    }

    ScratchVector<TextView>& keys_;
    ScratchVector<TextSlot> slots_;
};

}  // namespace kavo
