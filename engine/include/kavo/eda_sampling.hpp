// Permutation test of the Hellinger distance between two samples of class
// codes, drawing from numpy's legacy global generator (MT19937) exactly as
// numpy.random.shuffle does, so its p-values match the ones numpy draws.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kavo/span.hpp"

namespace kavo {

// The state of numpy's MT19937: its 624 words and the position of the next.
struct Mt19937 {
    static constexpr std::size_t words = 624;
    std::uint32_t key[words];
    std::size_t position = words;
};

struct PermutationTest {
    double distance = 0.0;
    double pvalue = 0.0;
};

// The Hellinger distance of the class shares of `first` and `second` (codes
// in [0, classes)) and the share of `permutations` draws at least as far:
// each draw shuffles (numpy's Fisher-Yates, its positions drawn by masked
// rejection, as random_interval draws them), in place and from where the last draw left it, a
// selection of the longer sample's positions (the shorter sample's size of
// them, the first ones at the start) and measures the selected elements
// against the whole longer sample. The generator advances as numpy's would.
PermutationTest hellinger_permutation_test(Span<std::int64_t> first, Span<std::int64_t> second, std::size_t classes,
                                           std::size_t permutations, Mt19937& generator);

}  // namespace kavo
