#include "kavo/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavo/parallel.hpp"

namespace kavo {

JoinedText::JoinedText(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    for (const auto& piece : pieces_) size_ += piece.size();
    if (pieces_.size() > 1) size_ += 2 * (pieces_.size() - 1);
}

void JoinedText::write(char* out) const {
    std::vector<std::size_t> offsets(pieces_.size(), 0);
    for (std::size_t k = 1; k < pieces_.size(); ++k) offsets[k] = offsets[k - 1] + pieces_[k - 1].size() + 2;
    parallel_for(pieces_.size(), [&](std::size_t k) {
        char* at = out + offsets[k];
        if (k) std::memcpy(at - 2, ", ", 2);
        std::memcpy(at, pieces_[k].data(), pieces_[k].size());
    });
}

namespace {

template <typename I>
void append_integer(std::string& out, I value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

}  // namespace

namespace {

char* copy_chars(char* out, const char* from, std::size_t count) {
    std::memcpy(out, from, count);
    return out + count;
}

// Writes `value` as Python's repr does (shortest round-trip digits; fixed
// notation while the decimal point sits within (-4, 16], exponent form
// otherwise) into `out`, which has room for 32 characters; returns the end.
// The shortest digits of a double below 1e16 and at least 1e-4 in magnitude sit
// in that window (the bounds are exact doubles, and the shortest digits round
// back to the value), so each form is written at once, in place.
char* write_double(char* out, double value) {
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        char* end = std::to_chars(out, out + 32, value, std::chars_format::fixed).ptr;
        // below 1e16 the spacing of doubles is at most 2, so an integral value's shortest fixed digits are its own
        if (std::trunc(value) == value) end = copy_chars(end, ".0", 2);
        return end;
    }
    if (magnitude != magnitude) return copy_chars(out, "NaN", 3);
    if (magnitude == HUGE_VAL) return value > 0 ? copy_chars(out, "Infinity", 8) : copy_chars(out, "-Infinity", 9);
    if (magnitude == 0.0) return std::signbit(value) ? copy_chars(out, "-0.0", 4) : copy_chars(out, "0.0", 3);
    // the exponent as Python writes it: a sign and at least two digits
    return std::to_chars(out, out + 32, value, std::chars_format::scientific).ptr;
}

}  // namespace

void append_json_value(std::string& out, double value) {
    char buffer[32];
    out.append(buffer, write_double(buffer, value));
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
// pieces of rows_per_chunk rows.
template <typename WriteRows>
JoinedText joined_rows(std::size_t start, std::size_t stop, const WriteRows& write_rows,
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
    return JoinedText(std::move(pieces));
}

// Rows of many cells, and cell blocks (short: their kinds are read under the
// interpreter lock), are cut finer to keep every thread writing.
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
JoinedText json_rows(const MatrixView<T>& values, std::size_t start, std::size_t stop, bool rows_as_lists) {
    if (start > stop || stop > values.rows) throw std::invalid_argument("row range outside the array");
    return joined_rows(start, stop, [&](std::string& out, std::size_t first, std::size_t last) {
        append_rows(out, values, first, last, rows_as_lists);
    });
}

JoinedText json_cells(Span<std::uint8_t> kinds, Span<std::uint64_t> payloads, std::size_t rows, std::size_t cols,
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

// Text written by pointer into room made ahead, so that a cell pays for no
// capacity check of its own.
class TextBuffer {
public:
    char* room(std::size_t count) {
        if (static_cast<std::size_t>(text_.size() - used_) < count) text_.resize(std::max(2 * text_.size(), used_ + count));
        return text_.data() + used_;
    }
    void written_to(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
    std::size_t used() const { return used_; }
    // Makes room for `count` more bytes at once, so that the text is not moved as it grows.
    void reserve(std::size_t count) {
        if (text_.size() < used_ + count) text_.resize(used_ + count);
    }
    void append(const char* chars, std::size_t count) { written_to(copy_chars(room(count), chars, count)); }
    std::string take() {
        text_.resize(used_);
        return std::move(text_);
    }

private:
    std::string text_;
    std::size_t used_ = 0;
};

constexpr std::size_t kNumberRoom = 32;  // the longest number text, "-2.2250738585072014e-308", and more

template <typename T>
char* write_number(char* out, T value, bool as_float) {
    if constexpr (std::is_floating_point_v<T>) {
        return write_double(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (as_float) return write_double(out, value ? 1.0 : 0.0);
        return value ? copy_chars(out, "true", 4) : copy_chars(out, "false", 5);
    } else {
        if (as_float) return write_double(out, static_cast<double>(value));
        return std::to_chars(out, out + kNumberRoom, value).ptr;
    }
}

char* write_unicode_escape(char* out, std::uint32_t unit) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    out = copy_chars(out, "\\u", 2);
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHexDigits[(unit >> shift) & 0xf];
    return out;
}

// One character as json's ASCII encoder writes it: printable ASCII as it is, the
// short escapes, else \uXXXX (a surrogate pair beyond the basic plane).
char* write_json_char(char* out, std::uint32_t c) {
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
        *out++ = static_cast<char>(c);
        return out;
    }
    switch (c) {
        case '\\': return copy_chars(out, "\\\\", 2);
        case '"': return copy_chars(out, "\\\"", 2);
        case '\b': return copy_chars(out, "\\b", 2);
        case '\f': return copy_chars(out, "\\f", 2);
        case '\n': return copy_chars(out, "\\n", 2);
        case '\r': return copy_chars(out, "\\r", 2);
        case '\t': return copy_chars(out, "\\t", 2);
        default: break;
    }
    if (c >= 0x10000) {
        c -= 0x10000;
        out = write_unicode_escape(out, 0xd800 | (c >> 10));
        c = 0xdc00 | (c & 0x3ff);
    }
    return write_unicode_escape(out, c);
}

template <typename Unit>
char* write_json_chars(char* out, const char* data, std::size_t count) {
    const auto* chars = reinterpret_cast<const Unit*>(data);
    for (std::size_t i = 0; i < count; ++i) out = write_json_char(out, chars[i]);
    return out;
}

// A text as json.dumps quotes a str (ensure_ascii).
void write_quoted(TextBuffer& out, const TextView& text) {
    const std::size_t count = text.bytes / text.width;
    const std::size_t longest_escape = text.width == 4 ? 12 : 6;
    char* at = out.room(2 + longest_escape * count);
    *at++ = '"';
    if (text.width == 1)
        at = write_json_chars<std::uint8_t>(at, text.data, count);
    else if (text.width == 2)
        at = write_json_chars<std::uint16_t>(at, text.data, count);
    else
        at = write_json_chars<std::uint32_t>(at, text.data, count);
    *at++ = '"';
    out.written_to(at);
}

// Object cells lie anywhere in memory (shuffled rows of a CSV reader's objects): each row's objects are fetched
// a few rows ahead, so that the reads of a row do not wait on one another.
constexpr std::size_t kPrefetchRows = 8;

void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

std::size_t rows_of(const JsonColumn& column) { return column.indexed ? column.index.rows : column.values.rows; }

// Rows of an indexed column are gathered a block at a time, column by column, before any is written: read one
// cell at a time between the writing of others, each read through a shuffled order waits on memory alone.
constexpr std::size_t kGatherRows = 1 << 17;
constexpr std::size_t kGatherAhead = 16;  // cells fetched ahead of the one read

// Rows [start, stop) of `column` as a plain column in row order: a view where it is not indexed, else its cells
// gathered into `cells`.
NumberColumn rows_in_order(const JsonColumn& column, std::size_t start, std::size_t stop,
                           std::vector<std::int64_t>& rows, std::vector<unsigned char>& cells) {
    NumberColumn values = column.values;
    if (!column.indexed) {
        values.data += static_cast<std::ptrdiff_t>(start) * values.stride;
        values.rows = stop - start;
        return values;
    }
    const std::size_t count = stop - start;
    rows.resize(count);
    const auto held = static_cast<std::int64_t>(values.rows);
    with_number_type(column.index.type, [&](auto tag) {
        for (std::size_t r = 0; r < count; ++r) {
            const auto at = static_cast<std::int64_t>(column.index.at<decltype(tag)>(start + r));
            rows[r] = at < 0 ? at + held : at;
        }
    });
    with_number_type(values.type, [&](auto tag) {
        using T = decltype(tag);
        cells.resize(count * sizeof(T));
        T* out = reinterpret_cast<T*>(cells.data());
        for (std::size_t r = 0; r < count; ++r) {
            if (r + kGatherAhead < count) prefetch(values.data + rows[r + kGatherAhead] * values.stride);
            out[r] = values.at<T>(static_cast<std::size_t>(rows[r]));
        }
        values.stride = static_cast<std::ptrdiff_t>(sizeof(T));
    });
    values.data = cells.data();
    values.rows = count;
    return values;
}

void write_column_value(TextBuffer& out, const NumberColumn& values, const ObjectCells* objects, std::size_t r,
                        bool as_float, const std::vector<std::string>& texts) {
    if (objects != nullptr) {
        const auto address = values.at<std::uint64_t>(r);
        TextView chars;
        if (objects->text(address, chars)) return write_quoted(out, chars);
        std::uint8_t kind;
        std::uint64_t payload;
        objects->cell(address, kind, payload);
        if (static_cast<JsonKind>(kind) == JsonKind::Text) {
            const std::string& text = texts.at(static_cast<std::size_t>(payload));
            return out.append(text.data(), text.size());
        }
        std::string cell;
        append_cell(cell, kind, payload, texts);
        return out.append(cell.data(), cell.size());
    }
    with_number_type(values.type, [&](auto tag) {
        out.written_to(write_number(out.room(kNumberRoom), values.at<decltype(tag)>(r), as_float));
    });
}

// Rows [start, stop) of `columns`, each a bracketed list, joined by ", ".
std::string block_text(const std::vector<JsonColumn>& columns, std::size_t start, std::size_t stop,
                       bool numbers_as_floats, const std::vector<std::string>& texts) {
    std::vector<NumberColumn> values(columns.size());
    std::vector<std::vector<unsigned char>> cells(columns.size());
    std::vector<std::int64_t> rows;
    std::vector<std::size_t> object_columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        values[c] = rows_in_order(columns[c], start, stop, rows, cells[c]);
        if (columns[c].objects != nullptr) object_columns.push_back(c);
    }
    TextBuffer out;
    const std::size_t count = stop - start;
    for (std::size_t r = 0; r < count; ++r) {
        if (r + kPrefetchRows < count)
            for (const std::size_t c : object_columns)
                prefetch(reinterpret_cast<const void*>(values[c].at<std::uint64_t>(r + kPrefetchRows)));
        out.append(r == 0 ? "[" : ", [", r == 0 ? 1 : 3);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) out.append(", ", 2);
            write_column_value(out, values[c], columns[c].objects, r, numbers_as_floats, texts);
        }
        out.append("]", 1);
        // the first row's size, with a margin, foretells the others'
        if (r == 0) out.reserve((count - 1) * (out.used() + out.used() / 4 + 16));
    }
    return out.take();
}

}  // namespace

JoinedText json_column_rows(const std::vector<JsonColumn>& columns, std::size_t first, std::size_t last,
                            bool numbers_as_floats, const std::vector<std::string>& texts) {
    if (first > last) throw std::invalid_argument("row range outside the columns");
    for (const auto& column : columns)
        if (last > rows_of(column)) throw std::invalid_argument("row range outside the columns");
    // a block per thread, each bounded, so that the gathered cells stay a small part of the text
    const std::size_t count = last - first;
    const std::size_t threads = std::max<std::size_t>(1, thread_count());
    const std::size_t block = std::max<std::size_t>(1, std::min(kGatherRows, (count + threads - 1) / threads));
    const std::size_t blocks = (count + block - 1) / block;
    std::vector<std::string> pieces(blocks);
    parallel_for(blocks, [&](std::size_t k) {
        const std::size_t start = first + k * block;
        pieces[k] = block_text(columns, start, std::min(last, start + block), numbers_as_floats, texts);
    });
    return JoinedText(std::move(pieces));
}

template JoinedText json_rows(const MatrixView<double>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<float>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<bool>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::int8_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::int16_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::int32_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::int64_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::uint8_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::uint16_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::uint32_t>&, std::size_t, std::size_t, bool);
template JoinedText json_rows(const MatrixView<std::uint64_t>&, std::size_t, std::size_t, bool);

}  // namespace kavo
