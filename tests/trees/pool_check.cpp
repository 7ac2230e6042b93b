// Drives the engine thread pool directly: nested loops, errors, many small loops.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavo/parallel.hpp"

// Loops of changing widths wake only some of the parked workers; each unit must still run once.
static bool varying_widths(unsigned seed) {
    for (int round = 0; round < 500; ++round) {
        const std::size_t n = (seed + 7u * round) % 40;
        std::vector<int> hits(n, 0);
        kavo::parallel_for(n, [&](std::size_t i) { ++hits[i]; }, 1 + round % 4);
        for (int h : hits)
            if (h != 1) return false;
    }
    return true;
}

int main() {
    // several callers at once (threads that released the GIL) share the one pool
    std::vector<char> callers_ok(3, 0);
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < callers_ok.size(); ++c)
        callers.emplace_back([&, c] { callers_ok[c] = varying_widths(c); });
    for (auto& caller : callers) caller.join();
    for (char ok : callers_ok)
        if (!ok) return std::printf("unit of a varying-width loop did not run once\n"), 1;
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
