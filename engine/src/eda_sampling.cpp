#include "kavo/eda_sampling.hpp"

#include <limits>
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
    std::size_t i = 0;
    for (; i < n - kShift; ++i) key[i] = twist(key[i], key[i + 1], key[i + kShift]);
    for (; i < n - 1; ++i) key[i] = twist(key[i], key[i + 1], key[i + kShift - n]);
    key[n - 1] = twist(key[n - 1], key[0], key[kShift - 1]);
}

std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    return y ^ (y >> 18);
}

// Positions drawn by one shuffle of draws.size() + 1 elements, as numpy's
// shuffle draws them: for i from the last position down to 1, the masked
// words of the generator until one is at most i. Written without a branch
// on the rejection, which no predictor could guess, and with one mask per
// run of i of the same bit length.
void draw_shuffle(Mt19937& generator, std::vector<std::uint32_t>& draws) {
    const std::size_t total = draws.size();
    auto i = static_cast<std::uint32_t>(total);  // the position drawn for next; draws[total - i]
    while (i > 0) {
        if (generator.position >= Mt19937::words) {
            regenerate(generator.key);
            generator.position = 0;
        }
        const std::uint32_t mask = ~std::uint32_t{0} >> __builtin_clz(i);
        const std::uint32_t shorter = mask >> 1;  // below this, i has fewer bits
        std::size_t position = generator.position;
        while (position < Mt19937::words && i > shorter) {
            const std::uint32_t value = temper(generator.key[position++]) & mask;
            draws[total - i] = value;
            i -= value <= i ? 1U : 0U;
        }
        generator.position = position;
    }
}

// The permutation test over the longer sample's class codes, held as the
// narrowest type that fits, so the shuffled positions stay in cache.
template <typename Code>
std::size_t count_at_least(const std::vector<Code>& parent, const std::vector<double>& parent_shares,
                           std::size_t selected_size, std::size_t permutations, double distance, Mt19937& generator) {
    const std::size_t classes = parent_shares.size();
    const std::size_t size = parent.size();
    std::vector<unsigned char> selected(size, 0);
    std::vector<std::int64_t> counts(classes, 0);
    for (std::size_t i = 0; i < selected_size; ++i) {
        selected[i] = 1;
        ++counts[parent[i]];
    }
    // the selection moves, the codes stay, so a swap moves one count
    auto apply = [&](const std::vector<std::uint32_t>& draws) {
        for (std::size_t k = 0; k < draws.size(); ++k) {
            const std::size_t i = size - 1 - k;
            const std::size_t j = draws[k];
            const int at_i = selected[i];
            const int at_j = selected[j];
            counts[parent[i]] += at_j - at_i;
            counts[parent[j]] += at_i - at_j;
            selected[i] = static_cast<unsigned char>(at_j);
            selected[j] = static_cast<unsigned char>(at_i);
        }
    };
    std::vector<std::uint32_t> draws(size > 0 ? size - 1 : 0);
    std::vector<double> shares(classes, 0.0);
    std::size_t at_least = 0;
    for (std::size_t draw = 0; draw < permutations; ++draw) {
        draw_shuffle(generator, draws);
        apply(draws);
        for (std::size_t c = 0; c < classes; ++c)
            shares[c] = static_cast<double>(counts[c]) / static_cast<double>(selected_size);
        if (eda::hellinger(parent_shares.data(), shares.data(), classes) >= distance) ++at_least;
    }
    return at_least;
}

template <typename Code>
std::vector<Code> narrowed(Span<std::int64_t> codes) {
    return std::vector<Code>(codes.begin(), codes.end());
}

}  // namespace

PermutationTest hellinger_permutation_test(Span<std::int64_t> first, Span<std::int64_t> second, std::size_t classes,
                                           std::size_t permutations, Mt19937& generator) {
    const std::vector<double> first_shares = category_shares(first, classes);
    const std::vector<double> second_shares = category_shares(second, classes);
    if ((first.size == 0) != (second.size == 0)) throw std::invalid_argument("one of the samples is empty");
    PermutationTest test;
    test.distance = eda::hellinger(first_shares.data(), second_shares.data(), classes);
    // the longer sample is the parent; the second one on equal lengths
    const bool first_longer = first.size > second.size;
    const Span<std::int64_t> parent = first_longer ? first : second;
    const std::size_t selected_size = first_longer ? second.size : first.size;
    const std::vector<double>& parent_shares = first_longer ? first_shares : second_shares;
    if (parent.size > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("samples of more than 2^32 values are not supported");
    const std::size_t at_least =
        classes <= 256 ? count_at_least(narrowed<std::uint8_t>(parent), parent_shares, selected_size, permutations,
                                        test.distance, generator)
                       : count_at_least(narrowed<std::uint32_t>(parent), parent_shares, selected_size, permutations,
                                        test.distance, generator);
    test.pvalue = static_cast<double>(at_least) / static_cast<double>(permutations);
    return test;
}

}  // namespace kavo
