#include "internal/transport/copier/copier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "net/errors.h"
#include "net/memory_conn.h"

namespace kelvane::copier {
namespace {

using namespace std::chrono_literals;

// The test's view of a copied stream: its own end of the target pair and of the tunnel pair.
struct Streams {
    net::MemoryConnPtr user, userPeer;
    net::MemoryConnPtr backend, backendPeer;
    Streams() {
        std::tie(user, userPeer) = net::NewMemoryConnPair();
        std::tie(backend, backendPeer) = net::NewMemoryConnPair();
    }
    [[nodiscard]] Copier copier() const { return Copier{user, backend}; }
};

TEST(CopierTest, BothDirectionsReportOnOneChannelWithRoomForOne) {
    Streams s;
    base::Chan<base::Error> done(1);
    Copier c = s.copier();
    base::WaitGroup wg;
    base::Go(wg, [&] { c.CopyFromBackend(done); });
    base::Go(wg, [&] { c.CopyToBackend(done); });

    std::string big(std::size_t{300} * 1024, 'b');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    std::string fromBackend(big.size(), '\0');
    std::thread reader([&] { EXPECT_FALSE(net::ReadFull(*s.userPeer, fromBackend.data(), fromBackend.size()).err); });
    ASSERT_FALSE(net::WriteAll(*s.backendPeer, big).err);
    ASSERT_FALSE(s.backendPeer->CloseWrite());  // the tunnel stream ends normally
    reader.join();
    EXPECT_TRUE(fromBackend == big);

    bool timedOut = false;
    auto first = done.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first) << first->Text();  // the end of the backend is no error
    char eof;
    EXPECT_TRUE(net::IsEOF(s.userPeer->Read(&eof, 1).err));  // and the target was told, by a half close

    // The other direction goes on until the caller closes the streams.
    ASSERT_FALSE(net::WriteAll(*s.userPeer, std::string("hello")).err);
    char got[5];
    ASSERT_FALSE(net::ReadFull(*s.backendPeer, got, sizeof got).err);
    EXPECT_EQ(std::string(got, 5), "hello");
    s.user->Close();
    s.backend->Close();
    auto second = done.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second);  // ended by the close, an error
    wg.Wait();
}

TEST(CopierTest, FailuresOfEitherSideAreReported) {
    struct Case {
        std::string name;
        bool toBackend;
        bool failRead;  // else the write side fails
    };
    const std::vector<Case> cases = {
        {"backend read fails", false, true},
        {"user write fails", false, false},
        {"user read fails", true, true},
        {"backend write fails", true, false},
    };
    for (const auto& c : cases) {
        Streams s;
        net::MemoryConnPtr src = c.toBackend ? s.user : s.backend;
        net::MemoryConnPtr srcPeer = c.toBackend ? s.userPeer : s.backendPeer;
        net::MemoryConnPtr dst = c.toBackend ? s.backend : s.user;
        const base::Error injected = base::Error::New("injected");
        if (c.failRead) {
            src->FailNthRead(1, injected);
        } else {
            dst->FailNthWrite(1, injected);
        }
        base::Chan<base::Error> done(1);
        Copier copier = s.copier();
        base::WaitGroup wg;
        base::Go(wg, [&] { c.toBackend ? copier.CopyToBackend(done) : copier.CopyFromBackend(done); });
        ASSERT_FALSE(net::WriteAll(*srcPeer, std::string("data")).err);
        bool timedOut = false;
        auto res = done.RecvFor(10s, &timedOut);
        ASSERT_FALSE(timedOut) << c.name;
        ASSERT_TRUE(res.has_value());
        EXPECT_TRUE(base::Is(*res, injected)) << c.name << ": " << res->Text();
        wg.Wait();
    }
}

TEST(BufferPoolTest, BuffersHaveTheFixedSizeAndAreReused) {
    BufferPool pool;
    auto a = pool.Get();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size(), 1514u);
    char* raw = a->data();
    pool.Put(std::move(a));
    EXPECT_EQ(pool.Idle(), 1u);
    auto b = pool.Get();
    EXPECT_EQ(b->data(), raw);
    EXPECT_EQ(pool.Idle(), 0u);
    pool.Put(nullptr);
    EXPECT_EQ(pool.Idle(), 0u);

    std::vector<BufferPool::Buffer> many;
    for (std::size_t i = 0; i < BufferPool::kMaxIdle + 10; ++i) {
        many.push_back(pool.Get());
    }
    for (auto& m : many) {
        pool.Put(std::move(m));
    }
    EXPECT_EQ(pool.Idle(), BufferPool::kMaxIdle);
}

}  // namespace
}  // namespace kelvane::copier
