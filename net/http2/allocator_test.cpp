#include "net/http2/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kelvane::http2 {
namespace {

// What nghttp2 relies on: realloc keeps the content across sizes, pooled and not, and calloc zeroes.
TEST(SessionAllocatorTest, ReallocKeepsContentAcrossSizes) {
    SessionAllocator a;
    nghttp2_mem* m = a.Mem();
    const std::vector<std::size_t> sizes{1, 15, 16, 17, 500, 1024, 1025, 5000, 100, 3};
    auto* p = static_cast<unsigned char*>(m->malloc(sizes[0], m->mem_user_data));
    ASSERT_NE(p, nullptr);
    p[0] = 0;
    std::size_t have = sizes[0];
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        std::size_t want = sizes[i];
        for (std::size_t k = 0; k < have; ++k) {
            p[k] = static_cast<unsigned char>(k * 7 + i);
        }
        auto* q = static_cast<unsigned char*>(m->realloc(p, want, m->mem_user_data));
        ASSERT_NE(q, nullptr) << want;
        for (std::size_t k = 0; k < std::min(have, want); ++k) {
            ASSERT_EQ(q[k], static_cast<unsigned char>(k * 7 + i)) << "size " << have << " -> " << want << " at " << k;
        }
        p = q;
        have = want;
    }
    m->free(p, m->mem_user_data);

    auto* z = static_cast<unsigned char*>(m->calloc(40, 25, m->mem_user_data));
    ASSERT_NE(z, nullptr);
    for (int k = 0; k < 1000; ++k) {
        ASSERT_EQ(z[k], 0);
    }
    m->free(z, m->mem_user_data);
    m->free(nullptr, m->mem_user_data);
    EXPECT_EQ(m->calloc(std::numeric_limits<std::size_t>::max() / 2, 4, m->mem_user_data), nullptr);
    EXPECT_EQ(m->malloc(std::numeric_limits<std::size_t>::max() - 4, m->mem_user_data), nullptr);
}

TEST(SessionAllocatorTest, FreedBlocksAreReusedAndDistinctWhileLive) {
    SessionAllocator a;
    std::vector<void*> live;
    for (int i = 0; i < 100; ++i) {
        live.push_back(a.Allocate(48));
        std::memset(live.back(), i, 48);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(static_cast<unsigned char*>(live[static_cast<std::size_t>(i)])[47], i);  // no two share memory
    }
    void* last = live.back();
    a.Free(last);
    EXPECT_EQ(a.Allocate(40), last);  // the same size class comes back from the free list
    for (void* p : live) {
        a.Free(p);
    }
}

}  // namespace
}  // namespace kelvane::http2
