#pragma once

#include <cstdint>

namespace kavo {

// A positive finite double as digits * 10^exponent: the fewest significant
// digits that read back to the same double, the nearest to it among those (an
// even last digit where two are as near). `digits` may end in zeros.
struct DecimalDigits {
    std::uint64_t digits;
    int exponent;
};

DecimalDigits shortest_digits(double value);

}  // namespace kavo
