#include "kavo/text_codes.hpp"

#include <cstring>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

std::uint64_t text_hash(const TextKey& key) {
    std::uint64_t h = mix64(key.bytes * 8 + key.kind);
    std::size_t offset = 0;
    for (; offset + 8 <= key.bytes; offset += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data + offset, 8);
        h = mix64(h ^ word);
    }
    if (offset < key.bytes) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data + offset, key.bytes - offset);
        h = mix64(h ^ word);
    }
    return h;
}

bool same_text(const TextKey& a, const TextKey& b) {
    return a.kind == b.kind && a.bytes == b.bytes && std::memcmp(a.data, b.data, a.bytes) == 0;
}

struct Slot {
    std::uint64_t hash = 0;
    std::int64_t code = -1;  // -1: empty
};

// Open addressing over the codes; grows at half load.
class TextTable {
public:
    explicit TextTable(std::vector<TextKey>& keys) : keys_(keys), slots_(64) {}

    std::int64_t code_of(const TextKey& key) {
        const std::uint64_t h = text_hash(key);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
            Slot& entry = slots_[slot];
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
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& entry : old) {
            if (entry.code < 0) continue;
            std::size_t slot = entry.hash & mask;
            while (slots_[slot].code >= 0) slot = (slot + 1) & mask;
            slots_[slot] = entry;
        }
    }

    std::vector<TextKey>& keys_;
    std::vector<Slot> slots_;
};

// Codes of recently seen cells by handle: one handle is one value, and
// columns tend to repeat a few handles, so most cells skip reading the text.
class HandleCache {
public:
    HandleCache() : handles_(kSize, nullptr), codes_(kSize, -1) {}
    std::size_t slot(const void* handle) const {
        return mix64(reinterpret_cast<std::uintptr_t>(handle)) & (kSize - 1);
    }
    std::int64_t find(const void* handle, std::size_t slot) const {
        return handles_[slot] == handle ? codes_[slot] : -2;
    }
    void remember(const void* handle, std::size_t slot, std::int64_t code) {
        handles_[slot] = handle;
        codes_[slot] = code;
    }

private:
    static constexpr std::size_t kSize = 4096;
    std::vector<const void*> handles_;
    std::vector<std::int64_t> codes_;
};

std::vector<std::int64_t> number_column(const TextColumn& column, TextReader read) {
    std::vector<TextKey> keys;
    std::vector<std::int64_t> first_rows;
    TextTable table(keys);
    HandleCache recent;
    for (std::size_t r = 0; r < column.rows; ++r) {
        const void* cell = column.cells[static_cast<std::ptrdiff_t>(r) * column.stride];
        const std::size_t slot = recent.slot(cell);
        std::int64_t code = recent.find(cell, slot);
        if (code == -2) {
            const TextKey key = read(cell);
            code = key.data == nullptr ? -1 : table.code_of(key);
            recent.remember(cell, slot, code);
            if (code >= 0 && static_cast<std::size_t>(code) == first_rows.size())
                first_rows.push_back(static_cast<std::int64_t>(r));
        }
        column.codes[r] = code;
    }
    return first_rows;
}

}  // namespace

std::vector<std::vector<std::int64_t>> number_texts(const std::vector<TextColumn>& columns, TextReader read) {
    std::vector<std::vector<std::int64_t>> first_rows(columns.size());
    parallel_for(columns.size(), [&](std::size_t k) { first_rows[k] = number_column(columns[k], read); });
    return first_rows;
}

}  // namespace kavo
