#include "kavo/shortest_digits.hpp"

#include <cstring>

// The rounding interval of the double is scaled by a 126-bit power of ten,
// rounded to odd, and the one or two decimals of the fewest digits that can lie
// in it are tested directly (Giulietti's "Schubfach" method): no loop over
// digits and no big numbers.

namespace kavo {

namespace {

struct Pow10 {
    std::uint64_t high, low;  // the bound's high 63 bits and low 63 bits
};

constexpr Pow10 kPow10[] = {
#include "pow10_table.inc"
};

constexpr int kMinK = -324;  // the table's first power is 10^324
constexpr int kMinQ = -1074;  // the binary exponent of the subnormals
constexpr std::uint64_t kMinC = std::uint64_t{1} << 52;  // the significand of a power of two
constexpr std::uint64_t kLow63 = (std::uint64_t{1} << 63) - 1;

// floor(q log10 2), floor(log10(3/4 2^q)) and floor(e log2 10), exact over the exponents of doubles
int floor_log10_pow2(int q) { return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083) >> 41); }
int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083 - 274743187321) >> 41);
}
int floor_log2_pow10(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38); }

__extension__ typedef unsigned __int128 Wide;

// floor(g * cp / 2^127), its lowest bit set where the division leaves a remainder
std::uint64_t scaled_to_odd(const Pow10& g, std::uint64_t cp) {
    const auto x1 = static_cast<std::uint64_t>((static_cast<Wide>(g.low) * cp) >> 64);
    const Wide y = static_cast<Wide>(g.high) * cp;
    const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + x1;
    const std::uint64_t quotient = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
    return quotient | (((z & kLow63) + kLow63) >> 63);
}

// The value c 2^q
DecimalDigits to_decimal(int q, std::uint64_t c) {
    const std::uint64_t odd = c & 1;  // an odd significand's interval excludes its ends
    const std::uint64_t cb = c << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    int k;
    if (c != kMinC || q == kMinQ) {
        cb_left = cb - 2;
        k = floor_log10_pow2(q);
    } else {  // a power of two: the gap below is half the gap above
        cb_left = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 2;
    const Pow10& g = kPow10[k - kMinK];
    const std::uint64_t vb = scaled_to_odd(g, cb << h);
    const std::uint64_t vb_left = scaled_to_odd(g, cb_left << h);
    const std::uint64_t vb_right = scaled_to_odd(g, cb_right << h);
    const std::uint64_t s = vb >> 2;
    // Chosen without branches: for values of 16 or 17 significant digits which candidate wins is close to a coin
    // toss, and a branch on it would be mispredicted half the time. One digit fewer where a multiple of ten lies
    // in the interval:
    const std::uint64_t below = 10 * (s / 10), above = below + 10;
    const bool below_in = vb_left + odd <= below << 2;
    const bool above_in = (above << 2) + odd <= vb_right;
    const bool fewer = s >= 10 && below_in != above_in;
    const std::uint64_t t = s + 1;
    const bool s_in = vb_left + odd <= s << 2;
    const bool t_in = (t << 2) + odd <= vb_right;
    const auto nearer = static_cast<std::int64_t>(vb - ((s + t) << 1));
    const bool take_s = s_in != t_in ? s_in : nearer < 0 || (nearer == 0 && (s & 1) == 0);
    return {fewer ? (below_in ? below : above) : (take_s ? s : t), k};
}

}  // namespace

DecimalDigits shortest_digits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t fraction = bits & (kMinC - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    return biased != 0 ? to_decimal(biased - 1075, kMinC | fraction) : to_decimal(kMinQ, fraction);
}

}  // namespace kavo
