#include "net/http2/allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelvane::http2 {

namespace {

// In front of every block, keeping the 16-byte alignment of the process allocator.
struct header {
    std::size_t sizeClass;  // 0: not pooled
    std::size_t size;       // asked for (unpooled blocks only)
};
static_assert(sizeof(header) == 16);

header* headerOf(void* p) { return reinterpret_cast<header*>(static_cast<char*>(p) - sizeof(header)); }
void* payloadOf(header* h) { return reinterpret_cast<char*>(h) + sizeof(header); }

}  // namespace

SessionAllocator::~SessionAllocator() {
    for (freeBlock*& head : free_) {
        while (head != nullptr) {
            freeBlock* next = head->next;
            std::free(headerOf(head));
            head = next;
        }
    }
}

void* SessionAllocator::Allocate(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(header) - kGrain) {
        return nullptr;
    }
    std::size_t cls = (std::max<std::size_t>(size, 1) + kGrain - 1) / kGrain;
    if (cls <= kClasses) {
        if (freeBlock* b = free_[cls]; b != nullptr) {
            free_[cls] = b->next;
            cachedBytes_ -= cls * kGrain;
            return b;
        }
        auto* h = static_cast<header*>(std::malloc(sizeof(header) + cls * kGrain));
        if (h == nullptr) {
            return nullptr;
        }
        *h = {cls, 0};
        return payloadOf(h);
    }
    auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
    if (h == nullptr) {
        return nullptr;
    }
    *h = {0, size};
    return payloadOf(h);
}

void SessionAllocator::Free(void* p) {
    if (p == nullptr) {
        return;
    }
    header* h = headerOf(p);
    std::size_t cls = h->sizeClass;
    if (cls != 0 && cachedBytes_ + cls * kGrain <= kMaxCachedBytes) {
        auto* b = static_cast<freeBlock*>(p);
        b->next = free_[cls];
        free_[cls] = b;
        cachedBytes_ += cls * kGrain;
        return;
    }
    std::free(h);
}

void* SessionAllocator::Reallocate(void* p, std::size_t size) {
    if (p == nullptr) {
        return Allocate(size);
    }
    header* h = headerOf(p);
    std::size_t capacity = h->sizeClass != 0 ? h->sizeClass * kGrain : h->size;
    if (h->sizeClass != 0 && size <= capacity) {
        return p;
    }
    void* q = Allocate(size);
    if (q == nullptr) {
        return nullptr;  // p stays valid, as realloc leaves it
    }
    std::memcpy(q, p, std::min(capacity, size));
    Free(p);
    return q;
}

void* SessionAllocator::malloc(std::size_t size, void* user) {
    return static_cast<SessionAllocator*>(user)->Allocate(size);
}

void SessionAllocator::free(void* p, void* user) { static_cast<SessionAllocator*>(user)->Free(p); }

void* SessionAllocator::calloc(std::size_t n, std::size_t size, void* user) {
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) {
        return nullptr;
    }
    void* p = static_cast<SessionAllocator*>(user)->Allocate(n * size);
    if (p != nullptr) {
        std::memset(p, 0, n * size);
    }
    return p;
}

void* SessionAllocator::realloc(void* p, std::size_t size, void* user) {
    return static_cast<SessionAllocator*>(user)->Reallocate(p, size);
}

}  // namespace kelvane::http2
