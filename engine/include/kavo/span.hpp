// A minimal read-only view over contiguous memory (std::span is C++20).
#pragma once
#include <cstddef>

namespace kavo {

template <typename T>
struct Span {
    const T* data = nullptr;
    std::size_t size = 0;

    Span() = default;
    Span(const T* d, std::size_t n) : data(d), size(n) {}
    const T& operator[](std::size_t i) const { return data[i]; }
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    bool empty() const { return size == 0; }
};

// Row-major 2-D view with an explicit row stride (in elements), so numpy
// slices of a C-contiguous matrix can be read without a copy.
template <typename T>
struct MatrixView {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    const T& at(std::size_t r, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

}  // namespace kavo
