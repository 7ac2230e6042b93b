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

// The eight digits of `value` < 10^8, leading zeros included: a fixed-point fraction of 10^6 whose integer
// part is the next pair, times 100 for each pair after it (exact for every such value).
char* write_eight_digits(char* out, std::uint32_t value) {
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 48) - 1;
    std::uint64_t scaled = static_cast<std::uint64_t>(value) * 281474977;  // ceil(2^48 / 10^6)
    out = write_pair(out, scaled >> 48);
    for (int pair = 1; pair < 4; ++pair) {
        scaled = (scaled & kFraction) * 100;
        out = write_pair(out, scaled >> 48);
    }
    return out;
}

// The room a number's text is written into: the longest text, "-2.2250738585072014e-308", and the margin of the
// fixed-size copies below, which write past the text's end instead of measuring it.
constexpr std::size_t kNumberRoom = 48;

// The decimal digits of `value` < 10^18, eighteen of them with leading zeros, in `text` (which has room for 64),
// and their count without the leading zeros. Fixed work, so that numbers of different lengths cost no
// mispredicted branch.
struct Digits {
    char text[64];
    int count;
    const char* first() const { return text + 18 - count; }
};

Digits decimal_digits(std::uint64_t value) {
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
    Digits digits;
    const std::uint64_t high = value / 100000000;
    const std::uint64_t top = high / 100000000;
    char* at = write_pair(digits.text, top);
    at = write_eight_digits(at, static_cast<std::uint32_t>(high - top * 100000000));
    write_eight_digits(at, static_cast<std::uint32_t>(value - high * 100000000));
    const int bits = 64 - __builtin_clzll(value | 1);
    const int estimate = (bits * 1233) >> 12;  // floor(log10(2^bits)), at most one less than the count
    digits.count = estimate + (value >= kPowers[estimate]);
    return digits;
}

// digits * 10^exponent as Python's repr writes it: fixed notation while the
// leading digit's place lies in [-4, 16), exponent form (a sign and at least two
// digits) otherwise. `out` has kNumberRoom bytes of room.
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
        std::memcpy(out + 2, first + 1, 20);
        out += count > 1 ? count + 1 : 1;
        *out++ = 'e';
        *out++ = place < 0 ? '-' : '+';
        const int magnitude = place < 0 ? -place : place;
        if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
        return write_pair(out, static_cast<std::uint64_t>(magnitude % 100));
    }
    if (place < 0) {
        std::memcpy(out, "0.00000", 8);
        std::memcpy(out + 1 - place, first, 20);
        return out + 1 - place + count;
    }
    std::memcpy(out, first, 20);
    if (count <= place + 1) {
        std::memset(out + count, '0', 16);
        return copy_chars(out + place + 1, ".0", 2);
    }
    out[place + 1] = '.';
    std::memcpy(out + place + 2, first + place + 1, 20);
    return out + count + 1;
}

// Writes `value` as Python's repr does (the shortest digits that read back to
// it) into `out`, which has kNumberRoom bytes of room; returns the end.
char* write_double(char* out, double value) {
    if (value != value) return copy_chars(out, "NaN", 3);
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == HUGE_VAL) return copy_chars(out, "Infinity", 8);
    if (value == 0.0) return copy_chars(out, "0.0", 3);
    // below 1e16 the spacing of doubles is at most 2, so an integral value's shortest digits are its own
    if (value < 1e16 && std::trunc(value) == value) {
        const Digits digits = decimal_digits(static_cast<std::uint64_t>(value));
        std::memcpy(out, digits.first(), 20);
        return copy_chars(out + digits.count, ".0", 2);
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
// cell at a time between the writing of others, each read through a shuffled order waits on memory alone. Blocks
// are small, so that their cells stay in cache until written and a thread held up (by the digests running
// beside the writing) leaves the blocks after it to the others.
constexpr std::size_t kGatherRows = 1 << 12;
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
    if (column.value_texts != nullptr) {  // the positions themselves: their texts are written
        cells.resize(count * sizeof(std::int64_t));
        std::memcpy(cells.data(), rows.data(), cells.size());
        values.type = NumberColumn::Type::Int64;
        values.stride = static_cast<std::ptrdiff_t>(sizeof(std::int64_t));
    } else {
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
    }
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

// Value texts end in kTextMargin spare bytes, so that a short one is copied in one fixed-size move.
constexpr std::size_t kTextMargin = 16;

void append_value_text(TextBuffer& out, const ValueTexts& written, std::size_t value) {
    const char* text = written.text.data() + written.starts[value];
    const std::size_t length = written.starts[value + 1] - written.starts[value];
    char* at = out.room(length + kTextMargin);
    std::memcpy(at, text, kTextMargin);
    if (length > kTextMargin) std::memcpy(at + kTextMargin, text + kTextMargin, length - kTextMargin);
    out.written_to(at + length);
}

// Rows [start, stop) of `columns`, each a bracketed list, joined by ", ".
std::string block_text(const std::vector<JsonColumn>& columns, std::size_t start, std::size_t stop,
                       bool numbers_as_floats, const std::vector<std::string>& texts) {
    std::vector<NumberColumn> values(columns.size());
    std::vector<std::vector<unsigned char>> cells(columns.size());
    std::vector<std::int64_t> rows;
    std::vector<std::size_t> object_columns, text_columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        values[c] = rows_in_order(columns[c], start, stop, rows, cells[c]);
        if (columns[c].value_texts != nullptr)
            text_columns.push_back(c);
        else if (columns[c].objects != nullptr)
            object_columns.push_back(c);
    }
    TextBuffer out;
    const std::size_t count = stop - start;
    for (std::size_t r = 0; r < count; ++r) {
        if (r + kPrefetchRows < count)
            for (const std::size_t c : object_columns)
                prefetch(reinterpret_cast<const void*>(values[c].at<std::uint64_t>(r + kPrefetchRows)));
        // a value's text is found through its start: the starts are fetched further ahead than the texts
        for (const std::size_t c : text_columns) {
            const ValueTexts& written = *columns[c].value_texts;
            if (r + 2 * kPrefetchRows < count)
                prefetch(&written.starts[static_cast<std::size_t>(values[c].at<std::int64_t>(r + 2 * kPrefetchRows))]);
            if (r + kPrefetchRows < count)
                prefetch(written.text.data() +
                         written.starts[static_cast<std::size_t>(values[c].at<std::int64_t>(r + kPrefetchRows))]);
        }
        out.append(r == 0 ? "[" : ", [", r == 0 ? 1 : 3);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) out.append(", ", 2);
            if (const ValueTexts* written = columns[c].value_texts) {
                append_value_text(out, *written, static_cast<std::size_t>(values[c].at<std::int64_t>(r)));
                continue;
            }
            write_column_value(out, values[c], columns[c].objects, r, numbers_as_floats, texts);
        }
        out.append("]", 1);
        // the first row's size, with a margin, foretells the others'
        if (r == 0) out.reserve((count - 1) * (out.used() + out.used() / 4 + 16));
    }
    return out.take();
}

}  // namespace

std::vector<ValueTexts> repeated_value_texts(const std::vector<JsonColumn>& columns,
                                             const std::vector<std::string>& texts) {
    std::vector<ValueTexts> written(columns.size());
    parallel_for(columns.size(), [&](std::size_t c) {
        const JsonColumn& column = columns[c];
        if (column.objects == nullptr || !column.indexed || 2 * column.values.rows > column.index.rows) return;
        TextBuffer out;
        std::vector<std::size_t> starts(column.values.rows + 1, 0);
        for (std::size_t v = 0; v < column.values.rows; ++v) {
            write_column_value(out, column.values, column.objects, v, false, texts);
            starts[v + 1] = out.used();
        }
        char* margin = out.room(kTextMargin);
        std::memset(margin, ' ', kTextMargin);
        out.written_to(margin + kTextMargin);
        written[c] = ValueTexts{out.take(), std::move(starts)};
    });
    return written;
}

JoinedText json_column_rows(const std::vector<JsonColumn>& columns, std::size_t first, std::size_t last,
                            bool numbers_as_floats, const std::vector<std::string>& texts) {
    if (first > last) throw std::invalid_argument("row range outside the columns");
    for (const auto& column : columns)
        if (last > rows_of(column)) throw std::invalid_argument("row range outside the columns");
    // a block per thread where the range is short, else blocks of kGatherRows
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
