// JSON text of numeric arrays, byte for byte as Python's json.dumps writes the
// nested lists of ndarray.tolist(): shortest round-trip floats in Python's
// repr layout, NaN/Infinity tokens, plain integers, true/false.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavo/number_column.hpp"
#include "kavo/object_cells.hpp"
#include "kavo/span.hpp"

namespace kavo {

// Appends one value as Python's json module writes it.
void append_json_value(std::string& out, double value);
void append_json_value(std::string& out, float value);
void append_json_value(std::string& out, bool value);
void append_json_value(std::string& out, long long value);
void append_json_value(std::string& out, unsigned long long value);

// Text made in pieces of consecutive rows, joined by ", " when written out.
class JoinedText {
public:
    explicit JoinedText(std::vector<std::string> pieces);
    std::size_t size() const { return size_; }
    // Writes the size() bytes of the joined text to `out` (in parallel).
    void write(char* out) const;

private:
    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
};

// Text of rows [start, stop) of `values`, joined by ", ". With `rows_as_lists`
// each row is written as a bracketed list of its columns (a 2-D array);
// otherwise each row holds one value (a 1-D array seen as n x 1).
template <typename T>
JoinedText json_rows(const MatrixView<T>& values, std::size_t start, std::size_t stop, bool rows_as_lists);

// Values of an object array as the binding read them: a kind per cell and an
// 8-byte payload (the float's bits, the integer, or the index of ready-made
// JSON text such as a quoted string or null).
enum class JsonKind : std::uint8_t { Float = 0, Integer = 1, True = 2, False = 3, Text = 4 };

// Text of `rows` rows of `cols` cells each (row-major), as json_rows writes them.
JoinedText json_cells(Span<std::uint8_t> kinds, Span<std::uint64_t> payloads, std::size_t rows, std::size_t cols,
                       bool rows_as_lists, const std::vector<std::string>& texts);

// Text written by pointer into room made ahead, so that a cell pays for no capacity check of its own; the room is
// kept from one use to the next (its bytes are not cleared).
class TextRoom {
public:
    // At least `count` bytes of room after the text.
    char* room(std::size_t count) {
        if (capacity_ - used_ < count) grow(used_ + count);
        return data_.get() + used_;
    }
    void written_to(const char* end) { used_ = static_cast<std::size_t>(end - data_.get()); }
    void append(const char* chars, std::size_t count) {
        char* at = room(count);
        std::memcpy(at, chars, count);
        written_to(at + count);
    }
    void clear() { used_ = 0; }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return used_; }

private:
    void grow(std::size_t least);

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// The text of each value of a column, one after another: value i is text[starts[i], starts[i + 1]).
struct ValueTexts {
    TextRoom text;
    std::vector<std::size_t> starts;
};

// One column of a table whose rows are written as the lists of its matrix:
// numbers read in place, or (with `objects`) the addresses of an object
// column's cells, written as the cells set for them (text read in place is
// quoted as json.dumps quotes a str).
// With `indexed`, row r of the column is row `index[r]` of `values` (a negative
// one counted from the end), so that rows kept in another order, or codes into
// a column's distinct values, are written without making the column.
struct JsonColumn {
    NumberColumn values;
    const ObjectCells* objects = nullptr;
    NumberColumn index;
    bool indexed = false;
    const ValueTexts* value_texts = nullptr;  // the written text of each of `values`, where made
};

// The value texts of each column whose values repeat (object codes into fewer distinct values than rows), so
// that each is written once instead of once a cell; empty for the others. In parallel over columns.
std::vector<ValueTexts> repeated_value_texts(const std::vector<JsonColumn>& columns,
                                             const std::vector<std::string>& texts);

// Text of rows [first, last) of `columns`, each row a bracketed list, joined by ", ", written into the first pieces
// (each after the first begins with the ", " that joins it), whose room is reused; returns how many it wrote. With
// `numbers_as_floats` every number is written as the float64 it becomes in a floating matrix. Pieces are
// written in parallel.
std::size_t write_column_rows(const std::vector<JsonColumn>& columns, std::size_t first, std::size_t last,
                              bool numbers_as_floats, const std::vector<std::string>& texts,
                              std::vector<TextRoom>& pieces);

}  // namespace kavo
