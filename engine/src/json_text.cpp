#include "kavo/json_text.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kavo/parallel.hpp"

namespace kavo {

namespace {

template <typename I>
void append_integer(std::string& out, I value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

}  // namespace

void append_json_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, then Python's repr layout: fixed notation
    // while the decimal point sits within (-4, 16], exponent form otherwise.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    if (result.ec != std::errc()) throw std::runtime_error("float formatting failed");
    const char* p = buffer;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int ndigits = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[ndigits++] = *p;
    ++p;  // 'e'
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
    const int decpt = exponent + 1;
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits, static_cast<std::size_t>(ndigits));
        } else if (decpt >= ndigits) {
            out.append(digits, static_cast<std::size_t>(ndigits));
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits + decpt, static_cast<std::size_t>(ndigits - decpt));
        }
        return;
    }
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    append_integer(out, magnitude);
}

// tolist() turns a float32 into the Python float of the same value.
void append_json_value(std::string& out, float value) { append_json_value(out, static_cast<double>(value)); }

void append_json_value(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_json_value(std::string& out, long long value) { append_integer(out, value); }

void append_json_value(std::string& out, unsigned long long value) { append_integer(out, value); }

namespace {

template <typename T>
void append_element(std::string& out, T value) {
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, bool>)
        append_json_value(out, value);
    else if constexpr (std::is_signed_v<T>)
        append_json_value(out, static_cast<long long>(value));
    else
        append_json_value(out, static_cast<unsigned long long>(value));
}

template <typename T>
void append_rows(std::string& out, const MatrixView<T>& values, std::size_t start, std::size_t stop,
                 bool rows_as_lists) {
    for (std::size_t r = start; r < stop; ++r) {
        if (r != start) out += ", ";
        if (!rows_as_lists) {
            append_element(out, values.at(r, 0));
            continue;
        }
        out += '[';
        for (std::size_t c = 0; c < values.cols; ++c) {
            if (c) out += ", ";
            append_element(out, values.at(r, c));
        }
        out += ']';
    }
}

// Rows [start, stop) written by write_rows(out, first, last) in parallel
// pieces of rows_per_chunk rows, joined by ", ".
template <typename WriteRows>
std::string joined_rows(std::size_t start, std::size_t stop, const WriteRows& write_rows,
                        std::size_t rows_per_chunk = 2048) {
    const std::size_t chunks = (stop - start + rows_per_chunk - 1) / rows_per_chunk;
    std::vector<std::string> pieces(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        const std::size_t first = start + k * rows_per_chunk;
        const std::size_t last = std::min(stop, first + rows_per_chunk);
        std::string piece;  // built locally: the string headers in `pieces` share cache lines
        write_rows(piece, first, last);
        pieces[k] = std::move(piece);
    });
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size() + 2;
    std::string text;
    text.reserve(total);
    for (std::size_t k = 0; k < chunks; ++k) {
        if (k) text += ", ";
        text += pieces[k];
    }
    return text;
}

// Cell blocks are short (their kinds are read under the interpreter lock), so
// they are cut finer to keep every thread writing.
constexpr std::size_t kCellRowsPerChunk = 256;

void append_cell(std::string& out, std::uint8_t kind, std::uint64_t payload, const std::vector<std::string>& texts) {
    switch (static_cast<JsonKind>(kind)) {
        case JsonKind::Float: {
            double value;
            std::memcpy(&value, &payload, sizeof value);
            append_json_value(out, value);
            return;
        }
        case JsonKind::Integer:
            append_json_value(out, static_cast<long long>(static_cast<std::int64_t>(payload)));
            return;
        case JsonKind::True:
            out += "true";
            return;
        case JsonKind::False:
            out += "false";
            return;
        case JsonKind::Text:
            out += texts.at(static_cast<std::size_t>(payload));
            return;
    }
    throw std::invalid_argument("unknown cell kind");
}

}  // namespace

template <typename T>
std::string json_rows(const MatrixView<T>& values, std::size_t start, std::size_t stop, bool rows_as_lists) {
    if (start > stop || stop > values.rows) throw std::invalid_argument("row range outside the array");
    return joined_rows(start, stop, [&](std::string& out, std::size_t first, std::size_t last) {
        append_rows(out, values, first, last, rows_as_lists);
    });
}

std::string json_cells(Span<std::uint8_t> kinds, Span<std::uint64_t> payloads, std::size_t rows, std::size_t cols,
                       bool rows_as_lists, const std::vector<std::string>& texts) {
    if (kinds.size != rows * cols || payloads.size != rows * cols)
        throw std::invalid_argument("cells do not fill the rows");
    if (!rows_as_lists && cols != 1) throw std::invalid_argument("one cell per row expected");
    return joined_rows(0, rows, [&](std::string& out, std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            if (r != first) out += ", ";
            if (rows_as_lists) out += '[';
            for (std::size_t c = 0; c < cols; ++c) {
                if (c) out += ", ";
                append_cell(out, kinds[r * cols + c], payloads[r * cols + c], texts);
            }
            if (rows_as_lists) out += ']';
        }
    }, kCellRowsPerChunk);
}

namespace {

template <typename T>
T read_number(const JsonColumn& column, std::size_t r) {
    T value;
    std::memcpy(&value, column.data + static_cast<std::ptrdiff_t>(r) * column.stride, sizeof value);
    return value;
}

template <typename T>
void append_number(std::string& out, const JsonColumn& column, std::size_t r, bool as_float) {
    const T value = read_number<T>(column, r);
    if (as_float)
        append_json_value(out, static_cast<double>(value));
    else
        append_element(out, value);
}

void append_column_value(std::string& out, const JsonColumn& column, std::size_t r, bool as_float,
                         const std::vector<std::string>& texts) {
    using Source = JsonColumn::Source;
    switch (column.source) {
        case Source::Float64: return append_json_value(out, read_number<double>(column, r));
        case Source::Float32: return append_json_value(out, read_number<float>(column, r));
        case Source::Int64: return append_number<std::int64_t>(out, column, r, as_float);
        case Source::Int32: return append_number<std::int32_t>(out, column, r, as_float);
        case Source::Int16: return append_number<std::int16_t>(out, column, r, as_float);
        case Source::Int8: return append_number<std::int8_t>(out, column, r, as_float);
        case Source::UInt64: return append_number<std::uint64_t>(out, column, r, as_float);
        case Source::UInt32: return append_number<std::uint32_t>(out, column, r, as_float);
        case Source::UInt16: return append_number<std::uint16_t>(out, column, r, as_float);
        case Source::UInt8: return append_number<std::uint8_t>(out, column, r, as_float);
        case Source::Bool: return append_number<bool>(out, column, r, as_float);
        case Source::Cells: return append_cell(out, column.kinds[r], column.payloads[r], texts);
    }
    throw std::invalid_argument("unknown column source");
}

}  // namespace

std::string json_column_rows(const std::vector<JsonColumn>& columns, std::size_t rows, bool numbers_as_floats,
                             const std::vector<std::string>& texts) {
    for (const auto& column : columns)
        if (column.source == JsonColumn::Source::Cells && (column.kinds.size != rows || column.payloads.size != rows))
            throw std::invalid_argument("cells do not fill the rows");
    return joined_rows(0, rows, [&](std::string& out, std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            if (r != first) out += ", ";
            out += '[';
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (c) out += ", ";
                append_column_value(out, columns[c], r, numbers_as_floats, texts);
            }
            out += ']';
        }
    }, kCellRowsPerChunk);
}

template std::string json_rows(const MatrixView<double>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<float>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<bool>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::int8_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::int16_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::int32_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::int64_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::uint8_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::uint16_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::uint32_t>&, std::size_t, std::size_t, bool);
template std::string json_rows(const MatrixView<std::uint64_t>&, std::size_t, std::size_t, bool);

}  // namespace kavo
