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

}  // namespace kavo
