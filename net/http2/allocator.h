#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <new>

namespace kelvane::http2 {

/// The memory of one nghttp2 session: small blocks are kept on free lists by size and reused, so that the
/// allocations nghttp2 makes for every stream and frame do not go through the process allocator under the
/// session lock. Not thread-safe: nghttp2 calls it only from the session's own calls, which the session lock
/// serialises. Blocks still cached are returned when the allocator goes, after the nghttp2 session.
class SessionAllocator {
  public:
    SessionAllocator() = default;
    ~SessionAllocator();
    SessionAllocator(const SessionAllocator&) = delete;
    SessionAllocator& operator=(const SessionAllocator&) = delete;

    /// The nghttp2 view of this allocator; valid while it lives.
    nghttp2_mem* Mem() { return &mem_; }

    void* Allocate(std::size_t size);
    void Free(void* p);
    void* Reallocate(void* p, std::size_t size);

  private:
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kClasses = 64;                  // blocks up to 1 KiB are pooled
    static constexpr std::size_t kMaxCachedBytes = 1024 * 1024;  // so that a burst does not stay forever

    struct freeBlock {
        freeBlock* next;
    };
    std::array<freeBlock*, kClasses + 1> free_{};
    std::size_t cachedBytes_ = 0;
    nghttp2_mem mem_{this, malloc, free, calloc, realloc};

    static void* malloc(std::size_t size, void* user);
    static void free(void* p, void* user);
    static void* calloc(std::size_t n, std::size_t size, void* user);
    static void* realloc(void* p, std::size_t size, void* user);
};

/// A standard-library allocator over a session's allocator, for the containers the session lock guards.
template <typename T>
struct SessionAllocatorOf {
    using value_type = T;
    explicit SessionAllocatorOf(SessionAllocator& a) : alloc(&a) {}
    template <typename U>
    SessionAllocatorOf(const SessionAllocatorOf<U>& o) : alloc(o.alloc) {}  // NOLINT: rebinding is implicit
    T* allocate(std::size_t n) {
        void* p = alloc->Allocate(n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { alloc->Free(p); }
    template <typename U>
    bool operator==(const SessionAllocatorOf<U>& o) const {
        return alloc == o.alloc;
    }
    SessionAllocator* alloc;
};

}  // namespace kelvane::http2
