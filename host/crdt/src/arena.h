#pragma once

// Memory of the materialised document. A large document is hundreds of
// megabytes of small records (objects, map entries, sequence leaves, code
// points) made in a burst by a load. Taking them from the C allocator costs a
// header per record and, above all, a page fault per 4 KiB; the arena hands
// out memory from large regions that the kernel may back with huge pages, and
// keeps freed records for reuse by size class. Records made together (a
// message, its text, its reactions) also end up next to each other.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

namespace crdt {

// Large zeroed buffers: mapped regions advised for huge pages from 1 MiB on,
// the C allocator below that.
void* big_alloc(size_t bytes);
void big_free(void* p, size_t bytes);

// A std allocator over big_alloc, for the vectors that grow to megabytes
// (the change log, its bytes, chunk bodies, table slots).
template <typename T> struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <typename U> BigAllocator(const BigAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(big_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) { big_free(p, n * sizeof(T)); }
    // The memory comes zeroed: elements made without a value are left as
    // they are rather than cleared a second time.
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const BigAllocator<U>&) const { return true; }
};

template <typename T> using BigVector = std::vector<T, BigAllocator<T>>;

// Size classes of 16 bytes up to kMaxSmall bytes, carved from regions; a
// freed block goes on its class's free list. Larger requests go to
// big_alloc. One thread at a time, like the document. Under AddressSanitizer
// every request goes to the C allocator so that misuse is still caught.
class Arena final : public std::pmr::memory_resource {
public:
    static constexpr size_t kMaxSmall = 1024;

    Arena() = default;
    ~Arena() override;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Frees every region. Whatever was allocated must be destroyed first.
    void release();

private:
    void* do_allocate(size_t bytes, size_t align) override;
    void do_deallocate(void* p, size_t bytes, size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    void* refill(size_t size);

    struct Region {
        void* memory;
        size_t bytes;
    };
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* m_free[kMaxSmall / 16 + 1] = {};
    char* m_next = nullptr;
    size_t m_room = 0;
    std::vector<Region> m_regions;
    size_t m_region_bytes = 0; // total, to size the next region
};

} // namespace crdt
