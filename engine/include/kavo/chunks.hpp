// Fixed-size chunks of a row range: reductions combine per-chunk results in
// chunk order, so they never depend on the number of threads.
#pragma once
#include <algorithm>
#include <cstddef>

#include "kavo/parallel.hpp"

namespace kavo {

constexpr std::size_t kChunkRows = std::size_t{1} << 16;

inline std::size_t chunk_count(std::size_t rows) { return (rows + kChunkRows - 1) / kChunkRows; }

// Calls body(chunk, begin, end) for every chunk; a single chunk runs inline,
// which keeps small calls free of the thread machinery. A light loop asks for
// several chunks per thread, so that starting a thread pays for itself.
template <typename Body>
void for_each_chunk(std::size_t rows, Body body, std::size_t chunks_per_thread = 1) {
    const std::size_t chunks = chunk_count(rows);
    auto run = [&](std::size_t c) { body(c, c * kChunkRows, std::min(rows, (c + 1) * kChunkRows)); };
    if (chunks <= 1) {
        if (chunks == 1) run(0);
        return;
    }
    parallel_for(chunks, run, chunks_per_thread);
}

}  // namespace kavo
