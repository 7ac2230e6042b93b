/*
 * Gathers the distinct addresses of a column into an open-addressing hash table, so that one kind
 * and payload can be kept per object instead of per row. Construction numbers the addresses in
 * order of first appearance; set_cell then fills cells by that number, and cell reads them back by
 * address. Two free functions work on whole columns: one builds a table per column in parallel,
 * the other codes rows against a short list of known addresses.
 */
#include "kavo/object_cells.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

ObjectCells::ObjectCells(const NumberColumn& addresses, ObjectText text_of)
    : text_of_(text_of), slots_(64, 0), indices_(64, 0) {
    if (addresses.type != NumberColumn::Type::UInt64) throw std::invalid_argument("object addresses expected");
    for (std::size_t r = 0; r < addresses.rows; ++r) {
        const auto address = addresses.at<std::uint64_t>(r);
        // Zero marks an empty slot, so it cannot be stored as an address.
        if (address == 0) throw std::invalid_argument("an object address of 0");
        TextView chars;
        // Addresses for which text succeeds get no cell.
        if (text(address, chars)) continue;
        const std::size_t slot = slot_of(address);
        if (slots_[slot] == address) continue;
        slots_[slot] = address;
        indices_[slot] = static_cast<std::uint32_t>(addresses_.size());
        addresses_.push_back(address);
        // Keeps the table at most half full: the 33rd address makes 66 > 64 and doubles it to 128
        // slots.
        if (2 * addresses_.size() > slots_.size()) grow();
    }
    kinds_.assign(addresses_.size(), 0);
    payloads_.assign(addresses_.size(), 0);
}

std::size_t ObjectCells::slot_of(std::uint64_t address) const {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing; the mask needs a power-of-two size, and the loop ends only because some slot
    // is always empty.
    std::size_t slot = mix64(address) & mask;
    while (slots_[slot] != 0 && slots_[slot] != address) slot = (slot + 1) & mask;
    return slot;
}

void ObjectCells::grow() {
    // The slots must be cleared before slot_of probes them again; addresses_ holds what is needed
    // to refill them, and the numbers stay unchanged.
    slots_.assign(2 * slots_.size(), 0);
    indices_.assign(slots_.size(), 0);
    for (std::size_t index = 0; index < addresses_.size(); ++index) {
        const std::size_t slot = slot_of(addresses_[index]);
        slots_[slot] = addresses_[index];
        indices_[slot] = static_cast<std::uint32_t>(index);
    }
}

void ObjectCells::set_cell(std::size_t index, std::uint8_t kind, std::uint64_t payload) {
    // An index out of range throws here, before either array is changed.
    kinds_.at(index) = kind;
    payloads_.at(index) = payload;
}

void ObjectCells::cell(std::uint64_t address, std::uint8_t& kind, std::uint64_t& payload) const {
    const std::size_t slot = slot_of(address);
    if (slots_[slot] != address) throw std::invalid_argument("an object address not of the column");
    kind = kinds_[indices_[slot]];
    payload = payloads_[indices_[slot]];
}

std::vector<ObjectCells> distinct_objects(const std::vector<NumberColumn>& columns, ObjectText text_of) {
    std::vector<std::unique_ptr<ObjectCells>> made(columns.size());
    // Each task writes only its own element, so the results keep the column order without a lock.
    parallel_for(columns.size(), [&](std::size_t c) { made[c] = std::make_unique<ObjectCells>(columns[c], text_of); });
    std::vector<ObjectCells> cells;
    cells.reserve(columns.size());
    for (auto& one : made) cells.push_back(std::move(*one));
    return cells;
}

std::vector<std::int8_t> known_object_codes(const NumberColumn& addresses, Span<std::uint64_t> known) {
    if (addresses.type != NumberColumn::Type::UInt64) throw std::invalid_argument("object addresses expected");
    // Codes run from 0 to 126 and fit int8_t, with -1 left for unknown addresses.
    if (known.size > 127) throw std::invalid_argument("at most 127 known objects");
    constexpr std::size_t kRowsPerUnit = 1 << 16;
    std::vector<std::int8_t> codes(addresses.rows);
    // Rounds up: 70000 rows make 2 units, the second covering rows 65536 to 69999.
    parallel_for((addresses.rows + kRowsPerUnit - 1) / kRowsPerUnit, [&](std::size_t unit) {
        const std::size_t last = std::min(addresses.rows, (unit + 1) * kRowsPerUnit);
        for (std::size_t r = unit * kRowsPerUnit; r < last; ++r) {
            const auto address = addresses.at<std::uint64_t>(r);
            std::int8_t code = -1;
            // Stops at the first match, so a repeated known address yields its lowest position.
            for (std::size_t k = 0; k < known.size && code < 0; ++k)
                if (known[k] == address) code = static_cast<std::int8_t>(k);
            codes[r] = code;
        }
    });
    return codes;
}

}  // namespace kavo
