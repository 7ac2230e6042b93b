// Hashing of float64 values by value: -0.0 and 0.0 are one key.
#pragma once
#include <cstdint>
#include <cstring>

namespace kavo {

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline std::uint64_t value_bits(double value) {
    value += 0.0;  // folds -0.0 into 0.0
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace kavo
