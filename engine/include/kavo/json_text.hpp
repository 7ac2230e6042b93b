// JSON text of numeric arrays, byte for byte as Python's json.dumps writes the
// nested lists of ndarray.tolist(): shortest round-trip floats in Python's
// repr layout, NaN/Infinity tokens, plain integers, true/false.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// Appends one value as Python's json module writes it.
void append_json_value(std::string& out, double value);
void append_json_value(std::string& out, float value);
void append_json_value(std::string& out, bool value);
void append_json_value(std::string& out, long long value);
void append_json_value(std::string& out, unsigned long long value);

// Text of rows [start, stop) of `values`, joined by ", ". With `rows_as_lists`
// each row is written as a bracketed list of its columns (a 2-D array);
// otherwise each row holds one value (a 1-D array seen as n x 1).
template <typename T>
std::string json_rows(const MatrixView<T>& values, std::size_t start, std::size_t stop, bool rows_as_lists);

// Values of an object array as the binding read them: a kind per cell and an
// 8-byte payload (the float's bits, the integer, or the index of ready-made
// JSON text such as a quoted string or null).
enum class JsonKind : std::uint8_t { Float = 0, Integer = 1, True = 2, False = 3, Text = 4 };

// Text of `rows` rows of `cols` cells each (row-major), as json_rows writes them.
std::string json_cells(Span<std::uint8_t> kinds, Span<std::uint64_t> payloads, std::size_t rows, std::size_t cols,
                       bool rows_as_lists, const std::vector<std::string>& texts);

// One column of a table whose rows are written as the lists of its matrix:
// numbers read in place (row `r` at data + r * stride bytes), or cells read
// as json_cells reads them (one kind and payload per written row).
struct JsonColumn {
    enum class Source : std::uint8_t { Float64, Float32, Int64, Int32, Int16, Int8, UInt64, UInt32, UInt16, UInt8, Bool, Cells };
    Source source = Source::Cells;
    const unsigned char* data = nullptr;
    std::ptrdiff_t stride = 0;
    Span<std::uint8_t> kinds;
    Span<std::uint64_t> payloads;
};

// Text of `rows` rows of `columns`, each row a bracketed list, joined by ", ".
// With `numbers_as_floats` every number is written as the float64 it becomes
// in a floating matrix.
std::string json_column_rows(const std::vector<JsonColumn>& columns, std::size_t rows, bool numbers_as_floats,
                             const std::vector<std::string>& texts);

}  // namespace kavo
