/*
 * Hands out memory for the document. big_alloc and big_free serve zeroed buffers from calloc below
 * 1 MiB, and from anonymous mappings aligned to 2 MiB from 1 MiB on. Arena rounds small requests
 * up to 16-byte classes and carves them from regions got through big_alloc, reusing freed blocks
 * from a per-class free list first. Larger or over-aligned requests skip the classes, and under
 * AddressSanitizer every request goes to operator new or calloc. release() frees all regions at
 * once.
 */
#include "arena.h"

#include <base/fatal.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace crdt {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMalloc = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainMalloc = true;
#else
constexpr bool kPlainMalloc = false;
#endif
#else
constexpr bool kPlainMalloc = false;
#endif

// The huge page size that mapped sizes round up to: mapped_size(3 MiB) is (3 + 2 - 1) MiB masked
// down to 4 MiB.
constexpr size_t kHuge = size_t(2) << 20;
constexpr size_t kMapFrom = size_t(1) << 20;

size_t mapped_size(size_t bytes) {
    return (bytes + kHuge - 1) & ~(kHuge - 1);
}

} // namespace

void* big_alloc(size_t bytes) {
    if (bytes == 0)
        bytes = 1;
    if (kPlainMalloc || bytes < kMapFrom) {
        void* p = std::calloc(1, bytes);
        if (!p)
            kavu::fatal("out of memory");
        return p;
    }
    // Map one huge page more than needed and trim, so that the region is
    // aligned to huge pages and the kernel can back all of it with them.
    size_t size = mapped_size(bytes);
    void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        kavu::fatal("out of memory");
    auto start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t(kHuge) - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    // What lies past the kept region. If start sits 0.5 MiB past a 2 MiB boundary, the head trim
    // is 1.5 MiB and the tail is 0.5 MiB.
    size_t tail = (start + size + kHuge) - (aligned + size);
    if (tail > 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void big_free(void* p, size_t bytes) {
    if (!p)
        return;
    if (bytes == 0)
        bytes = 1;
    // bytes must match what big_alloc got so that the same path is taken and the whole rounded
    // mapping is unmapped.
    if (kPlainMalloc || bytes < kMapFrom)
        std::free(p);
    else
        munmap(p, mapped_size(bytes));
}

Arena::~Arena() {
    release();
}

void Arena::release() {
    for (const Region& r : m_regions)
        big_free(r.memory, r.bytes);
    m_regions.clear();
    std::fill(std::begin(m_free), std::end(m_free), nullptr);
    m_next = nullptr;
    m_room = 0;
    m_region_bytes = 0;
}

void* Arena::refill(size_t size) {
    // Regions grow with the document: small documents (tests, tools) stay
    // small, large ones get huge-page regions.
    size_t bytes = std::clamp<size_t>(m_region_bytes / 2, size_t(32) << 10, kHuge);
    m_regions.push_back(Region{big_alloc(bytes), bytes});
    m_region_bytes += bytes;
    m_next = static_cast<char*>(m_regions.back().memory);
    m_room = bytes;
    void* p = m_next;
    m_next += size;
    m_room -= size;
    return p;
}

void* Arena::do_allocate(size_t bytes, size_t align) {
    if (kPlainMalloc || bytes > kMaxSmall || align > 16) {
        if (kPlainMalloc || align > 16)
            return ::operator new(bytes, std::align_val_t(std::max<size_t>(align, 16)));
        return big_alloc(bytes);
    }
    // 17 bytes gives class 2 (32 bytes); 0 bytes gives class 0, which is served as 16 bytes.
    size_t cls = (bytes + 15) / 16;
    if (FreeBlock* b = m_free[cls]) {
        m_free[cls] = b->next;
        return b;
    }
    size_t size = cls * 16;
    if (size == 0)
        size = 16;
    if (size > m_room)
        return refill(size);
    void* p = m_next;
    m_next += size;
    m_room -= size;
    return p;
}

void Arena::do_deallocate(void* p, size_t bytes, size_t align) {
    if (kPlainMalloc || bytes > kMaxSmall || align > 16) {
        if (kPlainMalloc || align > 16)
            ::operator delete(p, std::align_val_t(std::max<size_t>(align, 16)));
        else
            big_free(p, bytes);
        return;
    }
    // Needs the size given to allocate to find the same class; the block's first bytes become the
    // free-list link.
    size_t cls = (bytes + 15) / 16;
    auto* b = static_cast<FreeBlock*>(p);
    b->next = m_free[cls];
    m_free[cls] = b;
}

} // namespace crdt
