#include "kavo/eda_sampling.hpp"

#include <stdexcept>
#include <vector>

#include "kavo/eda_tree.hpp"
#include "kavo/histogram.hpp"

namespace kavo {

namespace {

constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrix = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;

std::uint32_t twist(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t y = (a & kUpper) | (b & kLower);
    return c ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
}

void regenerate(std::uint32_t* key) {
    constexpr std::size_t n = Mt19937::words;
    for (std::size_t i = 0; i < n; ++i) key[i] = twist(key[i], key[(i + 1) % n], key[(i + kShift) % n]);
}

std::vector<double> shares_of(const std::vector<std::int64_t>& counts, std::size_t rows) {
    std::vector<double> shares(counts.size(), 0.0);
    for (std::size_t c = 0; c < counts.size(); ++c)
        shares[c] = static_cast<double>(counts[c]) / static_cast<double>(rows);
    return shares;
}

}  // namespace

std::uint32_t Mt19937::next32() {
    if (position >= words) {
        regenerate(key);
        position = 0;
    }
    std::uint32_t y = key[position++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

std::uint64_t Mt19937::next64() {
    const std::uint64_t high = next32();
    return (high << 32) | next32();
}

std::uint64_t Mt19937::interval(std::uint64_t max) {
    if (max == 0) return 0;
    std::uint64_t mask = max;
    for (unsigned shift = 1; shift < 64; shift *= 2) mask |= mask >> shift;
    std::uint64_t value;
    if (max <= 0xffffffffULL) {
        do value = next32() & mask; while (value > max);
    } else {
        do value = next64() & mask; while (value > max);
    }
    return value;
}

PermutationTest hellinger_permutation_test(Span<std::int64_t> first, Span<std::int64_t> second, std::size_t classes,
                                           std::size_t permutations, Mt19937& generator) {
    auto counts_of = [&](Span<std::int64_t> codes) {
        const std::vector<double> shares = category_shares(codes, classes);
        std::vector<std::int64_t> counts(classes, 0);
        for (const std::int64_t code : codes) ++counts[static_cast<std::size_t>(code)];
        return std::make_pair(shares, counts);
    };
    const auto a = counts_of(first);
    const auto b = counts_of(second);
    if ((first.size == 0) != (second.size == 0)) throw std::invalid_argument("one of the samples is empty");
    PermutationTest test;
    test.distance = eda::hellinger(a.first.data(), b.first.data(), classes);
    // the longer sample is the parent; the second one on equal lengths
    const bool first_longer = first.size > second.size;
    const Span<std::int64_t> parent = first_longer ? first : second;
    const std::size_t selected_size = first_longer ? second.size : first.size;
    const std::vector<double> parent_shares = first_longer ? a.first : b.first;
    std::vector<unsigned char> selected(parent.size, 0);
    std::vector<std::int64_t> counts(classes, 0);
    for (std::size_t i = 0; i < selected_size; ++i) {
        selected[i] = 1;
        ++counts[static_cast<std::size_t>(parent[i])];
    }
    std::size_t at_least = 0;
    for (std::size_t draw = 0; draw < permutations; ++draw) {
        // numpy's shuffle: Fisher-Yates from the last position down
        for (std::size_t i = parent.size; i-- > 1;) {
            const auto j = static_cast<std::size_t>(generator.interval(i));
            if (selected[i] == selected[j]) continue;
            const std::size_t joins = selected[i] ? j : i;
            const std::size_t leaves = selected[i] ? i : j;
            ++counts[static_cast<std::size_t>(parent[joins])];
            --counts[static_cast<std::size_t>(parent[leaves])];
            std::swap(selected[i], selected[j]);
        }
        const std::vector<double> shares = shares_of(counts, selected_size);
        if (eda::hellinger(parent_shares.data(), shares.data(), classes) >= test.distance) ++at_least;
    }
    test.pvalue = static_cast<double>(at_least) / static_cast<double>(permutations);
    return test;
}

}  // namespace kavo
