// A stable sort spread over threads: fixed-size runs sorted in parallel, then
// merged pairwise, each round's merges in parallel. Stable, so the result is
// the one std::stable_sort gives, whatever the number of threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "kavo/chunks.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

template <typename T, typename Less>
void parallel_sort(std::vector<T>& values, Less less) {
    const std::size_t n = values.size();
    const std::size_t runs = chunk_count(n);
    if (runs <= 1) {
        std::stable_sort(values.begin(), values.end(), less);
        return;
    }
    auto at = [&](std::vector<T>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
    parallel_for(runs, [&](std::size_t r) {
        std::stable_sort(at(values, r * kChunkRows), at(values, (r + 1) * kChunkRows), less);
    });
    std::vector<T> buffer(n);
    std::vector<T>* from = &values;
    std::vector<T>* to = &buffer;
    for (std::size_t width = kChunkRows; width < n; width *= 2) {
        const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
        parallel_for(pairs, [&](std::size_t p) {
            const std::size_t begin = p * 2 * width, middle = begin + width, end = begin + 2 * width;
            std::merge(at(*from, begin), at(*from, middle), at(*from, middle), at(*from, end), at(*to, begin), less);
        });
        std::swap(from, to);
    }
    if (from != &values) values.swap(buffer);
}

template <typename T>
void parallel_sort(std::vector<T>& values) {
    parallel_sort(values, [](const T& a, const T& b) { return a < b; });
}

}  // namespace kavo
