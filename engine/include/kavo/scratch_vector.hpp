#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVO_SCRATCH_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KAVO_SCRATCH_CHECKED 1
#endif

// Under AddressSanitizer the heap is kept, so that it still sees overruns of these buffers.
#if (defined(__unix__) || defined(__APPLE__)) && !defined(KAVO_SCRATCH_CHECKED)
#include <sys/mman.h>
#define KAVO_MAPPED_SCRATCH 1
#endif

namespace kavo {

// Large scratch buffers are mapped from the system and handed back on release.
// From the heap, a table freed on a pool worker stays resident in that thread's
// malloc arena: glibc trims an arena's top only past a threshold that grows to
// 64 MB, and malloc_trim leaves other threads' arenas untrimmed.
template <typename T>
struct MappedAllocator {
    using value_type = T;
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned scratch");

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
#ifdef KAVO_MAPPED_SCRATCH
        if (bytes >= kMappedBytes) {
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(mapped);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* pointer, [[maybe_unused]] std::size_t n) noexcept {
#ifdef KAVO_MAPPED_SCRATCH
        if (n * sizeof(T) >= kMappedBytes) {
            munmap(pointer, n * sizeof(T));
            return;
        }
#endif
        ::operator delete(pointer);
    }
};

template <typename T, typename U>
bool operator==(const MappedAllocator<T>&, const MappedAllocator<U>&) noexcept {
    return true;
}

template <typename T, typename U>
bool operator!=(const MappedAllocator<T>&, const MappedAllocator<U>&) noexcept {
    return false;
}

template <typename T>
using ScratchVector = std::vector<T, MappedAllocator<T>>;

}  // namespace kavo
