// A numeric 1-D column read in place, in its own type: row r at data + r * stride bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kavo {

struct NumberColumn {
    enum class Type : std::uint8_t { Float64, Float32, Int64, Int32, Int16, Int8, UInt64, UInt32, UInt16, UInt8, Bool };
    Type type = Type::Float64;
    const unsigned char* data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t rows = 0;

    template <typename T>
    T at(std::size_t r) const {
        T value;
        std::memcpy(&value, data + static_cast<std::ptrdiff_t>(r) * stride, sizeof value);
        return value;
    }
};

// visit(T{}) with T the C++ type of `type`.
template <typename Visit>
decltype(auto) with_number_type(NumberColumn::Type type, Visit&& visit) {
    using Type = NumberColumn::Type;
    switch (type) {
        case Type::Float64: return visit(double{});
        case Type::Float32: return visit(float{});
        case Type::Int64: return visit(std::int64_t{});
        case Type::Int32: return visit(std::int32_t{});
        case Type::Int16: return visit(std::int16_t{});
        case Type::Int8: return visit(std::int8_t{});
        case Type::UInt64: return visit(std::uint64_t{});
        case Type::UInt32: return visit(std::uint32_t{});
        case Type::UInt16: return visit(std::uint16_t{});
        case Type::UInt8: return visit(std::uint8_t{});
        case Type::Bool: return visit(bool{});
    }
    throw std::invalid_argument("unknown number type");
}

}  // namespace kavo
