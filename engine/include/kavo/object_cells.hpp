// The distinct objects of object columns, known by their addresses (never 0),
// so that only one cell per object needs the interpreter: the binding reads
// the JSON kind and payload (see JsonKind) of each distinct object once, and
// the rows are written from the addresses without it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/number_column.hpp"
#include "kavo/span.hpp"

namespace kavo {

class ObjectCells {
public:
    // The distinct addresses of a UInt64 column of object addresses.
    explicit ObjectCells(const NumberColumn& addresses);

    // Distinct addresses, in order of first appearance.
    const std::vector<std::uint64_t>& addresses() const { return addresses_; }
    void set_cell(std::size_t index, std::uint8_t kind, std::uint64_t payload);
    // The kind and payload set for an address of the column.
    void cell(std::uint64_t address, std::uint8_t& kind, std::uint64_t& payload) const;

private:
    std::size_t slot_of(std::uint64_t address) const;
    void grow();

    std::vector<std::uint64_t> slots_;    // addresses by hash, 0 for an empty slot
    std::vector<std::uint32_t> indices_;  // index in addresses_ of each slot's address
    std::vector<std::uint64_t> addresses_;
    std::vector<std::uint8_t> kinds_;
    std::vector<std::uint64_t> payloads_;
};

// The cells of each column, in parallel over columns.
std::vector<ObjectCells> distinct_objects(const std::vector<NumberColumn>& columns);

// For each address of the column, its position among `known` addresses (at
// most 127 of them), or -1 where it is none of them.
std::vector<std::int8_t> known_object_codes(const NumberColumn& addresses, Span<std::uint64_t> known);

}  // namespace kavo
