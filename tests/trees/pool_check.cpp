// Drives the engine thread pool directly: nested loops, errors, many small loops.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo/parallel.hpp"

int main() {
    // every unit runs once, many times over (the pool is reused, never restarted)
    for (int round = 0; round < 2000; ++round) {
        std::vector<int> hits(37, 0);
        kavo::parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; });
        for (int h : hits)
            if (h != 1) return std::printf("unit ran %d times\n", h), 1;
    }
    // a loop inside a loop runs inline instead of waiting for the busy pool
    std::vector<std::atomic<int>> inner(64);
    kavo::parallel_for(8, [&](std::size_t i) {
        kavo::parallel_for(8, [&](std::size_t j) { ++inner[i * 8 + j]; });
    });
    for (auto& v : inner)
        if (v.load() != 1) return std::printf("nested unit ran %d times\n", v.load()), 1;
    // the first error reaches the caller, and the pool keeps working afterwards
    try {
        kavo::parallel_for(100, [&](std::size_t i) {
            if (i == 42) throw std::runtime_error("unit 42");
        });
        return std::printf("no error\n"), 1;
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()) != "unit 42") return std::printf("wrong error\n"), 1;
    }
    std::atomic<int> after{0};
    kavo::parallel_for(100, [&](std::size_t) { ++after; });
    if (after.load() != 100) return std::printf("pool broken after an error\n"), 1;
    std::printf("ok\n");
    return 0;
}
