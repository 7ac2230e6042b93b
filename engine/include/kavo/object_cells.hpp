// The distinct objects of object columns, known by their addresses (never 0),
// so that only one cell per object needs the interpreter: the binding reads
// the JSON kind and payload (see JsonKind) of each distinct object once, and
// the rows are written from the addresses without it. Text objects may instead
// be read in place as the rows are written (a CSV reader makes one object a
// cell: looking each up would cost more than reading it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/number_column.hpp"
#include "kavo/span.hpp"
#include "kavo/text_view.hpp"

namespace kavo {

// The characters of a text object, read without the interpreter; false for an
// object of any other kind.
using ObjectText = bool (*)(std::uint64_t address, TextView& text);

class ObjectCells {
public:
    // The distinct addresses of a UInt64 column of object addresses, leaving
    // out those that `text_of` reads.
    explicit ObjectCells(const NumberColumn& addresses, ObjectText text_of = nullptr);

    // Distinct addresses not read as text, in order of first appearance.
    const std::vector<std::uint64_t>& addresses() const { return addresses_; }
    // Whether the object at `address` is text read in place, and its characters.
    bool text(std::uint64_t address, TextView& chars) const { return text_of_ != nullptr && text_of_(address, chars); }
    void set_cell(std::size_t index, std::uint8_t kind, std::uint64_t payload);
    // The kind and payload set for an address of the column.
    void cell(std::uint64_t address, std::uint8_t& kind, std::uint64_t& payload) const;

private:
    std::size_t slot_of(std::uint64_t address) const;
    void grow();

    ObjectText text_of_;
    std::vector<std::uint64_t> slots_;    // addresses by hash, 0 for an empty slot
    std::vector<std::uint32_t> indices_;  // index in addresses_ of each slot's address
    std::vector<std::uint64_t> addresses_;
    std::vector<std::uint8_t> kinds_;
    std::vector<std::uint64_t> payloads_;
};

// The cells of each column, in parallel over columns.
std::vector<ObjectCells> distinct_objects(const std::vector<NumberColumn>& columns, ObjectText text_of = nullptr);

// For each address of the column, its position among `known` addresses (at
// most 127 of them), or -1 where it is none of them.
std::vector<std::int8_t> known_object_codes(const NumberColumn& addresses, Span<std::uint64_t> known);

}  // namespace kavo
