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
#include "kavo/shortest_digits.hpp"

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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* write_pair(char* out, std::uint64_t value) { return copy_chars(out, kDigitPairs + value * 2, 2); }

// The room a number's text is written into: the longest text, "-2.2250738585072014e-308", and the margin of the
// fixed-size copies below, which write past the text's end instead of measuring it.
constexpr std::size_t kNumberRoom = 48;

// The eight digits of `value` < 10^8, leading zeros included, as the eight characters in memory order: the
// halves, quarters and digits are split in lanes of one word, each lane's quotient a multiply and a shift
// (exact for every such value).
std::uint64_t eight_digits(std::uint32_t value) {
    const std::uint64_t high = value / 10000;
    std::uint64_t lanes = high | ((value - high * 10000) << 32);
    const std::uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007F0000007FULL;
    lanes = hundreds | ((lanes - hundreds * 100) << 16);
    const std::uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000FULL;
    lanes = tens | ((lanes - tens * 10) << 8);
    return lanes | 0x3030303030303030ULL;
}

// The count of decimal digits of `value` < 10^18 (one for zero)
int digit_count(std::uint64_t value) {
    static constexpr std::uint64_t kPowers[] = {1,
                                                10,
                                                100,
                                                1000,
                                                10000,
                                                100000,
                                                1000000,
                                                10000000,
                                                100000000,
                                                1000000000,
                                                10000000000,
                                                100000000000,
                                                1000000000000,
                                                10000000000000,
                                                100000000000000,
                                                1000000000000000,
                                                10000000000000000,
                                                100000000000000000,
                                                1000000000000000000};
    const int bits = 64 - __builtin_clzll(value | 1);
    const int estimate = (bits * 1233) >> 12;  // floor(log10(2^bits)), at most one less than the count
    return estimate + (value >= kPowers[estimate]);
}

// The decimal digits of `value` < 10^18, without leading zeros, followed by zeros enough for the fixed-size copies
// below. Fixed work, so that numbers of different lengths cost no mispredicted branch.
struct Digits {
    char text[48];
    int count;
    const char* first() const { return text + 18 - count; }
};

Digits decimal_digits(std::uint64_t value) {
    Digits digits;
    const std::uint64_t high = value / 100000000;
    const std::uint64_t top = high / 100000000;
    write_pair(digits.text, top);
    const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(high - top * 100000000));
    const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(value - high * 100000000));
    std::memcpy(digits.text + 2, &middle, 8);
    std::memcpy(digits.text + 10, &low, 8);
    std::memset(digits.text + 18, '0', 24);
    digits.count = digit_count(value);
    return digits;
}

// digits * 10^exponent as Python's repr writes it: fixed notation while the leading digit's place lies in
// [-4, 16), exponent form (a sign and at least two digits) otherwise. `out` has kNumberRoom bytes of room.
char* write_decimal(char* out, std::uint64_t value, int exponent) {
    while (value % 10 == 0) {
        value /= 10;
        ++exponent;
    }
    const Digits digits = decimal_digits(value);
    const char* first = digits.first();
    const int count = digits.count;
    const int place = count + exponent - 1;
    if (place >= 16 || place < -4) {
        out[0] = first[0];
        out[1] = '.';
        std::memcpy(out + 2, first + 1, 24);
        out += count > 1 ? count + 1 : 1;
        *out++ = 'e';
        *out++ = place < 0 ? '-' : '+';
        const int magnitude = place < 0 ? -place : place;
        if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
        return write_pair(out, static_cast<std::uint64_t>(magnitude % 100));
    }
    if (count <= place + 1) {
        std::memcpy(out, first, 24);
        std::memset(out + count, '0', 16);
        return copy_chars(out + place + 1, ".0", 2);
    }
    // The place varies from cell to cell, so it is not branched on: "0.000" then the digits where the place is
    // below zero, else the integral digits, the point and the rest, each copied at a fixed size.
    const bool below_one = place < 0;
    const int integral = below_one ? 0 : place + 1;
    std::memcpy(out, "0.000000", 8);
    char* at = out + (below_one ? 1 - place : 0);
    std::memcpy(at, first, 16);
    at += integral;
    *at = '.';
    at += !below_one;
    std::memcpy(at, first + integral, 24);
    return at + count - integral;
}

// Writes `value` as Python's repr does (the shortest digits that read back to
// it) into `out`, which has kNumberRoom bytes of room; returns the end.
char* write_double(char* out, double value) {
    if (value != value) return copy_chars(out, "NaN", 3);
    *out = '-';
    out += std::signbit(value);
    value = std::fabs(value);
    if (value == HUGE_VAL) return copy_chars(out, "Infinity", 8);
    if (value == 0.0) return copy_chars(out, "0.0", 3);
    // below 1e16 the spacing of doubles is at most 2, so an integral value's shortest digits are its own
    if (value < 1e16) {
        const auto whole = static_cast<std::uint64_t>(value);
        if (static_cast<double>(whole) == value) {
            const Digits digits = decimal_digits(whole);
            std::memcpy(out, digits.first(), 24);
            return copy_chars(out + digits.count, ".0", 2);
        }
    }
    const DecimalDigits decimal = shortest_digits(value);
    return write_decimal(out, decimal.digits, decimal.exponent);
}

}  // namespace

void append_json_value(std::string& out, double value) {
    char buffer[kNumberRoom];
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
void write_quoted(TextRoom& out, const TextView& text) {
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

void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

std::size_t rows_of(const JsonColumn& column) { return column.indexed ? column.index.rows : column.values.rows; }

// Rows are written a block at a time: each column's cells first, by a loop of their kind, then the rows laid out
// from the cells' texts. Blocks are small, so that the cells' texts stay in cache until laid out and a thread held
// up (by the digests running beside the writing) leaves the blocks after it to the others.
constexpr std::size_t kBlockRows = 512;
// Cells read through a shuffled order are fetched this many rows ahead, so that the reads do not wait on one another.
constexpr std::size_t kFetchAhead = 32;
// Cell texts are laid out by moves of kCellCopy bytes: every cell's text has that many readable bytes from its start.
constexpr std::size_t kCellCopy = 32;

// A cell's text: `length` bytes from `start` in its column's text.
struct CellText {
    std::size_t start;
    std::size_t length;
};

// What a block's writing keeps from one block to the next, per thread.
struct BlockScratch {
    std::vector<CellText> cells;          // row-major
    std::vector<const char*> texts;       // each column's text, which its cells' starts count in
    std::vector<TextRoom> rooms;          // the texts written for each column
    std::vector<std::int64_t> positions;  // the rows of an indexed column's values, for the block
    std::vector<std::int64_t> order;      // the same, kept for the columns that share an index
    NumberColumn order_of;                // the index `order` was read from (and its values' count in `rows`)
};

bool same_index(const NumberColumn& a, const NumberColumn& b) {
    return a.type == b.type && a.data == b.data && a.stride == b.stride && a.rows == b.rows;
}

// The rows of `column`'s values that rows [start, stop) read, or null where they are the rows themselves.
const std::int64_t* value_rows(const JsonColumn& column, std::size_t start, std::size_t stop, BlockScratch& scratch) {
    if (!column.indexed) return nullptr;
    NumberColumn key = column.index;
    key.data += static_cast<std::ptrdiff_t>(start) * key.stride;
    key.rows = column.values.rows;  // negative positions count from the end of the values
    const bool shared = column.value_texts == nullptr && column.objects == nullptr;  // a row order, not codes
    std::vector<std::int64_t>& rows = shared ? scratch.order : scratch.positions;
    if (shared && same_index(scratch.order_of, key) && rows.size() == stop - start) return rows.data();
    rows.resize(stop - start);
    const auto held = static_cast<std::int64_t>(column.values.rows);
    with_number_type(column.index.type, [&](auto tag) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto at = static_cast<std::int64_t>(column.index.at<decltype(tag)>(start + r));
            rows[r] = at < 0 ? at + held : at;
        }
    });
    if (shared) scratch.order_of = key;
    return rows.data();
}

// The texts of a number column's cells, each read in place or through `rows`. Cells read through `rows` are
// gathered first, by a loop that does nothing else, so that many reads are under way at once.
template <typename T>
void write_number_cells(const NumberColumn& values, const std::int64_t* rows, std::size_t start, std::size_t count,
                        bool as_float, TextRoom& room, CellText* cells, std::size_t cols) {
    T gathered[kBlockRows];
    if (rows != nullptr) {
        for (std::size_t r = 0; r < std::min(count, kFetchAhead); ++r) prefetch(values.data + rows[r] * values.stride);
        for (std::size_t r = 0; r < count; ++r) {
            if (r + kFetchAhead < count) prefetch(values.data + rows[r + kFetchAhead] * values.stride);
            gathered[r] = values.at<T>(static_cast<std::size_t>(rows[r]));
        }
    }
    char* const first = room.room(count * kNumberRoom + kCellCopy);
    char* out = first;
    for (std::size_t r = 0; r < count; ++r) {
        char* end = write_number(out, rows == nullptr ? values.at<T>(start + r) : gathered[r], as_float);
        cells[r * cols] = {static_cast<std::size_t>(out - first), static_cast<std::size_t>(end - out)};
        out = end;
    }
    room.written_to(out);
}

// The cells of a column whose values' texts are written: each cell is its value's text.
void value_text_cells(const ValueTexts& written, const std::int64_t* rows, std::size_t count, CellText* cells,
                      std::size_t cols) {
    const std::size_t* starts = written.starts.data();
    for (std::size_t r = 0; r < count; ++r) {
        if (r + kFetchAhead < count) prefetch(written.text.data() + starts[rows[r + kFetchAhead]]);
        const auto value = static_cast<std::size_t>(rows[r]);
        cells[r * cols] = {starts[value], starts[value + 1] - starts[value]};
    }
}

void write_object_cell(TextRoom& out, const ObjectCells& objects, std::uint64_t address,
                       const std::vector<std::string>& texts) {
    TextView chars;
    if (objects.text(address, chars)) return write_quoted(out, chars);
    std::uint8_t kind;
    std::uint64_t payload;
    objects.cell(address, kind, payload);
    if (static_cast<JsonKind>(kind) == JsonKind::Text) {
        const std::string& text = texts.at(static_cast<std::size_t>(payload));
        return out.append(text.data(), text.size());
    }
    std::string cell;
    append_cell(cell, kind, payload, texts);
    out.append(cell.data(), cell.size());
}

// The texts of an object column's cells. Object cells lie anywhere in memory (shuffled rows of a CSV reader's
// objects): each is fetched ahead, so that the reads do not wait on one another.
void write_object_cells(const JsonColumn& column, const std::int64_t* rows, std::size_t start, std::size_t count,
                        const std::vector<std::string>& texts, TextRoom& room, CellText* cells, std::size_t cols) {
    const NumberColumn& values = column.values;
    const auto address = [&](std::size_t r) {
        return values.at<std::uint64_t>(rows == nullptr ? start + r : static_cast<std::size_t>(rows[r]));
    };
    for (std::size_t r = 0; r < count; ++r) {
        if (r + kFetchAhead < count) prefetch(reinterpret_cast<const void*>(address(r + kFetchAhead)));
        const std::size_t from = room.size();
        write_object_cell(room, *column.objects, address(r), texts);
        cells[r * cols] = {from, room.size() - from};
    }
    room.room(kCellCopy);
}

// Rows [start, start + count) laid out from their cells' texts, each a bracketed list, joined by ", "; with
// `continues`, the first row is joined to rows before it.
void lay_out_rows(const BlockScratch& scratch, std::size_t count, std::size_t cols, bool continues, TextRoom& out) {
    std::size_t length = 0;
    for (std::size_t k = 0; k < count * cols; ++k) length += scratch.cells[k].length;
    char* at = out.room(length + count * (4 + 2 * cols) + kCellCopy);  // ", [" and "]" a row, ", " a cell
    const CellText* cell = scratch.cells.data();
    const char* const* texts = scratch.texts.data();
    for (std::size_t r = 0; r < count; ++r) {
        if (r || continues) at = copy_chars(at, ", ", 2);
        *at++ = '[';
        for (std::size_t c = 0; c < cols; ++c, ++cell) {
            if (c) at = copy_chars(at, ", ", 2);
            const char* from = texts[c] + cell->start;
            std::memcpy(at, from, kCellCopy);
            if (cell->length > kCellCopy) std::memcpy(at + kCellCopy, from + kCellCopy, cell->length - kCellCopy);
            at += cell->length;
        }
        *at++ = ']';
    }
    out.written_to(at);
}

void write_block(const std::vector<JsonColumn>& columns, std::size_t start, std::size_t stop, bool continues,
                 bool numbers_as_floats, const std::vector<std::string>& texts, BlockScratch& scratch, TextRoom& out) {
    const std::size_t cols = columns.size(), count = stop - start;
    scratch.cells.resize(count * cols);
    scratch.texts.resize(cols);
    if (scratch.rooms.size() < cols) scratch.rooms.resize(cols);
    scratch.order_of = NumberColumn{};
    for (std::size_t c = 0; c < cols; ++c) {
        const JsonColumn& column = columns[c];
        const std::int64_t* rows = value_rows(column, start, stop, scratch);
        CellText* cells = scratch.cells.data() + c;
        TextRoom& room = scratch.rooms[c];
        room.clear();
        if (const ValueTexts* written = column.value_texts) {
            value_text_cells(*written, rows, count, cells, cols);
            scratch.texts[c] = written->text.data();
            continue;
        }
        if (column.objects != nullptr) {
            write_object_cells(column, rows, start, count, texts, room, cells, cols);
        } else {
            with_number_type(column.values.type, [&](auto tag) {
                write_number_cells<decltype(tag)>(column.values, rows, start, count, numbers_as_floats, room, cells,
                                                  cols);
            });
        }
        scratch.texts[c] = room.data();
    }
    lay_out_rows(scratch, count, cols, continues, out);
}

}  // namespace

void TextRoom::grow(std::size_t least) {
    const std::size_t capacity = std::max(least, 2 * capacity_);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

std::vector<ValueTexts> repeated_value_texts(const std::vector<JsonColumn>& columns,
                                             const std::vector<std::string>& texts) {
    std::vector<ValueTexts> written(columns.size());
    parallel_for(columns.size(), [&](std::size_t c) {
        const JsonColumn& column = columns[c];
        if (column.objects == nullptr || !column.indexed || 2 * column.values.rows > column.index.rows) return;
        ValueTexts& out = written[c];
        out.starts.assign(column.values.rows + 1, 0);
        for (std::size_t v = 0; v < column.values.rows; ++v) {
            write_object_cell(out.text, *column.objects, column.values.at<std::uint64_t>(v), texts);
            out.starts[v + 1] = out.text.size();
        }
        out.text.room(kCellCopy);  // the margin of the moves that lay the texts out
    });
    return written;
}

std::size_t write_column_rows(const std::vector<JsonColumn>& columns, std::size_t first, std::size_t last,
                              bool numbers_as_floats, const std::vector<std::string>& texts,
                              std::vector<TextRoom>& pieces) {
    if (first > last) throw std::invalid_argument("row range outside the columns");
    for (const auto& column : columns)
        if (last > rows_of(column)) throw std::invalid_argument("row range outside the columns");
    const std::size_t blocks = (last - first + kBlockRows - 1) / kBlockRows;
    if (pieces.size() < blocks) pieces.resize(blocks);
    parallel_for(blocks, [&](std::size_t k) {
        thread_local BlockScratch scratch;
        const std::size_t start = first + k * kBlockRows;
        pieces[k].clear();
        write_block(columns, start, std::min(last, start + kBlockRows), k != 0, numbers_as_floats, texts, scratch,
                    pieces[k]);
    });
    return blocks;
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
