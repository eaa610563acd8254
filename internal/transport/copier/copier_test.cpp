#include "internal/transport/copier/copier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/task.h"
#include "base/testing/wait.h"
#include "net/errors.h"
#include "net/tcp_conn.h"
#include "net/testing/memory_conn.h"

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

// The backend sends 300 KiB and ends its side: the bytes reach the user's peer, the first result on done is no
// error, and the end is passed on to the user as a half close.
void backendEndIsPassedOn(net::Conn& backendPeer, net::Conn& userPeer, base::Chan<base::Error>& done) {
    std::string big(std::size_t{300} * 1024, 'b');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    std::string fromBackend(big.size(), '\0');
    std::thread reader([&] { EXPECT_FALSE(net::ReadFull(userPeer, fromBackend.data(), fromBackend.size()).err); });
    ASSERT_FALSE(net::WriteAll(backendPeer, big).err);
    ASSERT_FALSE(backendPeer.CloseWrite());  // the tunnel stream ends normally
    reader.join();
    EXPECT_TRUE(fromBackend == big);

    bool timedOut = false;
    auto first = done.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first) << first->Text();  // the end of the backend is no error
    char eof;
    EXPECT_TRUE(net::IsEOF(userPeer.Read(&eof, 1).err));  // and the target was told, by a half close
}

TEST(CopierTest, BothDirectionsReportOnOneChannelWithRoomForOne) {
    Streams s;
    base::Chan<base::Error> done(1);
    Copier c = s.copier();
    base::WaitGroup wg;
    base::Go(wg, [&] { c.CopyFromBackend(done); });
    base::Go(wg, [&] { c.CopyToBackend(done); });
    ASSERT_NO_FATAL_FAILURE(backendEndIsPassedOn(*s.backendPeer, *s.userPeer, done));

    // The other direction goes on until the caller closes the streams.
    ASSERT_FALSE(net::WriteAll(*s.userPeer, std::string("hello")).err);
    char got[5];
    ASSERT_FALSE(net::ReadFull(*s.backendPeer, got, sizeof got).err);
    EXPECT_EQ(std::string(got, 5), "hello");
    s.user->Close();
    s.backend->Close();
    bool timedOut = false;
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

// Two loopback TCP pairs: connections that can notify readiness, as a relay sees a target and a tunnel.
struct TcpStreams {
    net::ConnPtr user, userPeer;
    net::ConnPtr backend, backendPeer;
    std::vector<net::ListenerPtr> listeners;
    TcpStreams() {
        std::tie(user, userPeer) = pair();
        std::tie(backend, backendPeer) = pair();
    }
    ~TcpStreams() {
        for (const auto& c : {user, userPeer, backend, backendPeer}) {
            (void)c->Close();
        }
        for (const auto& l : listeners) {
            (void)l->Close();
        }
    }
    std::pair<net::ConnPtr, net::ConnPtr> pair() {
        auto ln = net::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(ln.ok());
        listeners.push_back(*ln);
        auto accepted = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
        auto dialed = net::DialTCP((*ln)->Address().address, 5s);
        EXPECT_TRUE(dialed.ok());
        auto a = accepted.get();
        EXPECT_TRUE(a.ok());
        return {*dialed, *a};
    }
};

// The relay keeps the contract of the two copy calls, over connections that notify readiness (TCP) and over
// ones that cannot (the in-memory pair, copied as before); while nothing arrives over TCP it holds no task.
TEST(CopierTest, RelayCopiesBothWaysAndHoldsNoTaskWhileIdle) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "memory");
        std::unique_ptr<TcpStreams> ts;
        std::unique_ptr<Streams> ms;
        net::ConnPtr user, userPeer, backend, backendPeer;
        if (tcp) {
            ts = std::make_unique<TcpStreams>();
            std::tie(user, userPeer, backend, backendPeer) =
                std::make_tuple(ts->user, ts->userPeer, ts->backend, ts->backendPeer);
        } else {
            ms = std::make_unique<Streams>();
            std::tie(user, userPeer, backend, backendPeer) =
                std::make_tuple(ms->user, ms->userPeer, ms->backend, ms->backendPeer);
        }
        // Counted from none: the tasks of what ran before may still be ending.
        ASSERT_TRUE(kelvane::testing::WaitUntil([] { return base::RunningTasks() == 0; }));
        const std::size_t tasks = 0;
        base::Chan<base::Error> done(1);
        Copier{user, backend}.Relay(done);
        if (tcp) {
            EXPECT_EQ(base::RunningTasks(), tasks);
        }

        ASSERT_NO_FATAL_FAILURE(backendEndIsPassedOn(*backendPeer, *userPeer, done));

        // The other direction goes on; once the bytes have moved, the idle relay gives its task back.
        ASSERT_FALSE(net::WriteAll(*userPeer, std::string("hello")).err);
        char got[5];
        ASSERT_FALSE(net::ReadFull(*backendPeer, got, sizeof got).err);
        EXPECT_EQ(std::string(got, 5), "hello");
        if (tcp) {
            EXPECT_TRUE(kelvane::testing::WaitUntil([&] { return base::RunningTasks() <= tasks; }));
        }
        (void)user->Close();
        (void)backend->Close();
        bool timedOut = false;
        auto second = done.RecvFor(10s, &timedOut);
        ASSERT_FALSE(timedOut);
        ASSERT_TRUE(second.has_value());
        EXPECT_TRUE(*second);  // ended by the close, an error
        EXPECT_TRUE(kelvane::testing::WaitUntil([&] { return base::RunningTasks() <= tasks; }));
    }
}

TEST(CopierTest, RelayReportsTheFailureOfAWaitingSide) {
    TcpStreams s;
    base::Chan<base::Error> done(1);
    Copier{s.user, s.backend}.Relay(done);
    // The target falls silent past its deadline: that direction ends with the time-out.
    ASSERT_FALSE(s.user->SetReadDeadline(net::DeadlineIn(20ms)));
    bool timedOut = false;
    auto res = done.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(net::IsTimeout(*res)) << res->Text();
    (void)s.user->Close();
    (void)s.backend->Close();
    EXPECT_TRUE(done.RecvFor(10s, &timedOut).has_value());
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
