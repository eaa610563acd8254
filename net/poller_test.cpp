#include "net/poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/testing/wait.h"
#include "net/errors.h"
#include "net/tcp_conn.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventWait = 5s;

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        ::close(r);
        ::close(w);
    }
    void Put() const { EXPECT_EQ(::write(w, "x", 1), 1); }
};

// What a wait reports, on a channel with room for every report a test may cause.
std::function<void()> reporter(base::Chan<std::string>& ch, const std::string& what) {
    return [ch, what]() mutable { ch.TrySend(what); };
}

TEST(Poller, EveryWaitFiresOnceByItsDescriptorItsDeadlineOrItsCancel) {
    Poller& p = Poller::Get();
    const std::size_t pending = p.Pending();
    base::Chan<std::string> fired(16);
    Pipe a;
    Pipe b;

    ASSERT_NE(p.Wait(a.r, NoDeadline(), reporter(fired, "descriptor")), 0u);
    a.Put();
    EXPECT_EQ(fired.RecvFor(kEventWait), "descriptor");
    a.Put();  // one-shot: the wait is over, more bytes call nobody

    const Deadline at = DeadlineIn(30ms);
    ASSERT_NE(p.Wait(-1, at,
                     [fired, at]() mutable {
                         fired.TrySend(std::chrono::steady_clock::now() >= at ? "deadline" : "deadline too early");
                     }),
              0u);
    EXPECT_EQ(fired.RecvFor(kEventWait), "deadline");

    // Readable before the wait: it fires at once.
    b.Put();
    ASSERT_NE(p.Wait(b.r, DeadlineIn(1h), reporter(fired, "ready already")), 0u);
    EXPECT_EQ(fired.RecvFor(kEventWait), "ready already");

    const Poller::Id fire = p.Wait(-1, DeadlineIn(1h), reporter(fired, "cancelled with fire"));
    EXPECT_TRUE(p.Cancel(fire, true));
    EXPECT_EQ(fired.RecvFor(kEventWait), "cancelled with fire");
    EXPECT_FALSE(p.Cancel(fire, true));  // over already

    // On a descriptor with nothing to read (b's byte is still there), so that only the cancel can end it.
    Pipe quiet;
    const Poller::Id drop = p.Wait(quiet.r, DeadlineIn(1h), reporter(fired, "dropped"));
    EXPECT_TRUE(p.Cancel(drop, false));
    p.Post(reporter(fired, "posted"));
    EXPECT_EQ(fired.RecvFor(kEventWait), "posted");  // and nothing of the dropped wait before it
    EXPECT_EQ(p.Pending(), pending);
    EXPECT_FALSE(fired.RecvFor(50ms).has_value());
}

struct TcpPair {
    TcpConnPtr a;
    ConnPtr b;
    ListenerPtr listener;
    TcpPair() {
        auto ln = ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(ln.ok());
        auto accepted = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
        auto c = DialTCP((*ln)->Address().address, 5s);
        EXPECT_TRUE(c.ok());
        auto s = accepted.get();
        EXPECT_TRUE(s.ok());
        a = *c;
        b = *s;
        listener = *ln;
    }
    ~TcpPair() {
        (void)a->Close();
        (void)b->Close();
        (void)listener->Close();
    }
};

// A read that waits without a task: the notification comes for each way a read stops waiting, and the read
// that follows it gets what a blocking read would have got.
TEST(TcpConn, NotifiesReadabilityForEveryWayAReadEnds) {
    struct Case {
        const char* name;
        std::function<void(TcpPair&)> cause;
        std::function<void(const IoResult&)> check;
    };
    const std::vector<Case> cases = {
        {"bytes arrive", [](TcpPair& p) { ASSERT_FALSE(WriteAll(*p.b, std::string("hi")).err); },
         [](const IoResult& r) {
             EXPECT_EQ(r.n, 2u);
             EXPECT_FALSE(r.err);
         }},
        {"the peer ends its side", [](TcpPair& p) { ASSERT_FALSE(p.b->CloseWrite()); },
         [](const IoResult& r) { EXPECT_TRUE(IsEOF(r.err)) << r.err.Text(); }},
        {"closed from another task", [](TcpPair& p) { ASSERT_FALSE(p.a->Close()); },
         [](const IoResult& r) { EXPECT_TRUE(IsClosed(r.err)) << r.err.Text(); }},
        {"an earlier deadline is set", [](TcpPair& p) { ASSERT_FALSE(p.a->SetReadDeadline(DeadlineIn(20ms))); },
         [](const IoResult& r) { EXPECT_TRUE(IsTimeout(r.err)) << r.err.Text(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair p;
        ASSERT_FALSE(p.a->SetReadDeadline(DeadlineIn(1h)));
        char buf[16];
        EXPECT_TRUE(base::Is(p.a->ReadWithin(buf, sizeof buf, 0ns).err, ErrWouldBlock));
        EXPECT_TRUE(base::Is(p.a->ReadWithin(buf, sizeof buf, 10ms).err, ErrWouldBlock));
        base::Chan<std::string> fired(4);
        ASSERT_TRUE(p.a->NotifyReadable(reporter(fired, "readable")));
        c.cause(p);
        IoResult r;
        // A notification may come a moment early (a deadline that moved): the wait is then made again.
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(fired.RecvFor(kEventWait), "readable");
            r = p.a->ReadWithin(buf, sizeof buf, 0ns);
            if (!base::Is(r.err, ErrWouldBlock)) {
                break;
            }
            ASSERT_TRUE(p.a->NotifyReadable(reporter(fired, "readable")));
        }
        c.check(r);
    }
}

TEST(TcpConn, ReadinessWaitEndsAtTheReadDeadline) {
    TcpPair p;
    const Deadline at = DeadlineIn(30ms);
    ASSERT_FALSE(p.a->SetReadDeadline(at));
    base::Chan<std::string> fired(4);
    ASSERT_TRUE(p.a->NotifyReadable(reporter(fired, "readable")));
    ASSERT_EQ(fired.RecvFor(kEventWait), "readable");
    EXPECT_GE(std::chrono::steady_clock::now(), at);
    char buf[4];
    EXPECT_TRUE(IsTimeout(p.a->ReadWithin(buf, sizeof buf, 0ns).err));
    // Once the connection is gone the poller watches nothing of it.
    (void)p.a->Close();
    EXPECT_TRUE(kelvane::testing::WaitUntil([] { return Poller::Get().Pending() == 0; }));
}

}  // namespace
}  // namespace kelvane::net
