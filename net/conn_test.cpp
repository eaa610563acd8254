#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/errors.h"
#include "net/tcp_conn.h"
#include "net/testing/fd_count.h"
#include "net/testing/memory_conn.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventWait = 5s;

struct Pair {
    ConnPtr a, b;
    ListenerPtr listener;  // keeps the TCP listener alive for the pair's life
};

Pair tcpPair() {
    auto ln = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    auto accepted = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
    auto c = DialTCP((*ln)->Address().address, 5s);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    auto s = accepted.get();
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return {*c, *s, *ln};
}

Pair memoryPair() {
    auto [a, b] = NewMemoryConnPair();
    return {a, b, nullptr};
}

// The behaviours every Conn promises, run against both the TCP and the in-memory implementation.
class ConnContract : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { p_ = GetParam() == "tcp" ? tcpPair() : memoryPair(); }
    void TearDown() override {
        p_.a->Close();
        p_.b->Close();
        if (p_.listener) {
            p_.listener->Close();
        }
    }
    Pair p_;
};

TEST_P(ConnContract, MovesBytesBothWaysAndEndsWithEOF) {
    ASSERT_FALSE(WriteAll(*p_.a, "hello").err);
    char buf[16];
    auto r = ReadFull(*p_.b, buf, 5);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_FALSE(WriteAll(*p_.b, "back").err);
    ASSERT_FALSE(ReadFull(*p_.a, buf, 4).err);
    EXPECT_EQ(std::string(buf, 4), "back");

    ASSERT_FALSE(WriteAll(*p_.a, "tail").err);
    ASSERT_FALSE(p_.a->Close());
    // What was sent before the close is still delivered, then end of stream.
    ASSERT_FALSE(ReadFull(*p_.b, buf, 4).err);
    auto eof = p_.b->Read(buf, sizeof buf);
    EXPECT_EQ(eof.n, 0U);
    EXPECT_TRUE(IsEOF(eof.err)) << eof.err.Text();
    // Using the closed end fails with the closed error, and so does a second Close.
    auto after = p_.a->Read(buf, sizeof buf);
    EXPECT_TRUE(IsClosed(after.err)) << after.err.Text();
    EXPECT_TRUE(IsClosed(p_.a->Close()));
}

TEST_P(ConnContract, ReadOnSilentPeerFailsAtItsDeadlineUntilMoved) {
    ASSERT_FALSE(p_.a->SetReadDeadline(DeadlineIn(50ms)));
    char buf[8];
    auto r = p_.a->Read(buf, sizeof buf);
    EXPECT_TRUE(IsTimeout(r.err)) << r.err.Text();
    EXPECT_NE(r.err.Text().find("i/o timeout"), std::string::npos) << r.err.Text();
    // The expired deadline keeps failing new reads, without blocking.
    EXPECT_TRUE(IsTimeout(p_.a->Read(buf, sizeof buf).err));
    // Moved into the future (or cleared), reads work again.
    ASSERT_FALSE(p_.a->SetReadDeadline(NoDeadline()));
    ASSERT_FALSE(WriteAll(*p_.b, "x").err);
    auto ok = p_.a->Read(buf, sizeof buf);
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(ok.n, 1U);
}

TEST_P(ConnContract, DeadlineSetWhileBlockedWakesTheRead) {
    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        return p_.a->Read(buf, sizeof buf);
    });
    ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // blocked: the peer says nothing
    ASSERT_FALSE(p_.a->SetDeadline(DeadlineIn(1ms)));
    ASSERT_EQ(reader.wait_for(kEventWait), std::future_status::ready);
    EXPECT_TRUE(IsTimeout(reader.get().err));
}

TEST_P(ConnContract, CloseFromAnotherTaskEndsBlockedReadAndWrite) {
    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        return p_.a->Read(buf, sizeof buf);
    });
    // The peer does not read, so a large write blocks once the buffers are full.
    auto writer = std::async(std::launch::async, [&] {
        std::string big(64 << 20, 'w');
        return p_.a->Write(big.data(), big.size());
    });
    ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE(p_.a->Close());
    ASSERT_EQ(reader.wait_for(kEventWait), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kEventWait), std::future_status::ready);
    EXPECT_TRUE(IsClosed(reader.get().err));
    auto w = writer.get();
    EXPECT_TRUE(IsClosed(w.err)) << w.err.Text();
    EXPECT_LT(w.n, std::size_t{64 << 20});
}

TEST_P(ConnContract, WriteToStalledPeerFailsAtDeadlineWithPartialCount) {
    std::string big(64 << 20, 'w');
    ASSERT_FALSE(p_.a->SetWriteDeadline(DeadlineIn(300ms)));
    auto w = p_.a->Write(big.data(), big.size());
    EXPECT_TRUE(IsTimeout(w.err)) << w.err.Text();
    EXPECT_GT(w.n, 0U);
    EXPECT_LT(w.n, big.size());
}

TEST_P(ConnContract, WriteAfterPeerClosedFails) {
    ASSERT_FALSE(p_.b->Close());
    // TCP learns of the closed peer from its reset, so the first write or two may still be accepted.
    base::Error err;
    for (int i = 0; i < 100 && !err; ++i) {
        err = WriteAll(*p_.a, std::string(4096, 'x')).err;
        base::Sleep(1ms);
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(IsTimeout(err));
}

INSTANTIATE_TEST_SUITE_P(Impl, ConnContract, ::testing::Values("tcp", "memory"),
                         [](const auto& info) { return info.param; });

TEST(TcpConn, AddressesOfBothEndsMatch) {
    auto p = tcpPair();
    EXPECT_EQ(p.a->RemoteAddr().address, p.b->LocalAddr().address);
    EXPECT_EQ(p.a->LocalAddr().address, p.b->RemoteAddr().address);
    EXPECT_EQ(p.a->RemoteAddr().address, p.listener->Address().address);
    EXPECT_EQ(p.a->LocalAddr().network, "tcp");
    p.a->Close();
    p.b->Close();
    p.listener->Close();
}

TEST(TcpConn, CloseWriteLetsThePeerSeeEOFWhileTheOtherWayStaysOpen) {
    auto p = tcpPair();
    auto* tcp = dynamic_cast<TcpConn*>(p.a.get());
    ASSERT_NE(tcp, nullptr);
    ASSERT_FALSE(tcp->CloseWrite());
    char buf[8];
    EXPECT_TRUE(IsEOF(p.b->Read(buf, sizeof buf).err));
    ASSERT_FALSE(WriteAll(*p.b, "ok").err);
    ASSERT_FALSE(ReadFull(*p.a, buf, 2).err);
    p.a->Close();
    p.b->Close();
    p.listener->Close();
}

TEST(TcpDial, FailuresCarryOperationAndAddress) {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    const std::string addr = (*ln)->Address().address;
    (*ln)->Close();

    auto refused = DialTCP(addr, 5s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "dial tcp " + addr + ": connect: connection refused");
    const auto* op = base::As<OpError>(refused.error());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Op(), "dial");
    EXPECT_EQ(op->Net(), "tcp");

    auto noPort = DialTCP("127.0.0.1", 5s);
    ASSERT_FALSE(noPort.ok());
    EXPECT_EQ(noPort.error().Text(), "dial tcp: address 127.0.0.1: missing port in address");

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto canceled = DialTCPContext(ctx, addr, 5s);
    ASSERT_FALSE(canceled.ok());
    EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().Text();
}

TEST(TcpListener, CloseEndsABlockedAccept) {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    auto acc = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
    ASSERT_EQ(acc.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE((*ln)->Close());
    ASSERT_EQ(acc.wait_for(kEventWait), std::future_status::ready);
    auto r = acc.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsClosed(r.error()));
}

TEST(TcpConn, NoDescriptorLeaksOverManyConnections) {
    const std::size_t before = testing::OpenFdCount();
    for (int i = 0; i < 20; ++i) {
        auto p = tcpPair();
        ASSERT_FALSE(WriteAll(*p.a, "x").err);
        char c;
        ASSERT_FALSE(ReadFull(*p.b, &c, 1).err);
        p.a->Close();
        // b and the listener are released by their destructors, without Close.
    }
    EXPECT_LE(testing::WaitFdCountAtMost(before), before);
}

TEST(MemoryConn, InjectedFaults) {
    auto [a, b] = NewMemoryConnPair();
    ASSERT_FALSE(WriteAll(*b, "abc").err);

    a->FailNthRead(2);
    char buf[8];
    auto first = a->Read(buf, 1);
    ASSERT_FALSE(first.err);
    auto second = a->Read(buf, sizeof buf);
    EXPECT_EQ(second.err.Text(), "read memory memory-a->memory-b: read: connection reset by peer");
    // Only the chosen call fails.
    EXPECT_FALSE(a->Read(buf, sizeof buf).err);

    const auto custom = base::Error::New("boom");
    b->FailNthWrite(1, custom);
    EXPECT_EQ(b->Write("z", 1).err, custom);

    a->SetOneByteReads(true);
    ASSERT_FALSE(WriteAll(*b, "xyz").err);
    for (char want : std::string("xyz")) {
        auto r = a->Read(buf, sizeof buf);
        ASSERT_EQ(r.n, 1U);
        EXPECT_EQ(buf[0], want);
    }

    ASSERT_FALSE(WriteAll(*b, "q").err);
    a->CloseRemote();
    EXPECT_EQ(a->Read(buf, sizeof buf).n, 1U);  // buffered bytes first
    EXPECT_TRUE(IsEOF(a->Read(buf, sizeof buf).err));
    EXPECT_TRUE(a->Write("x", 1).err);
    EXPECT_TRUE(IsClosed(b->Read(buf, sizeof buf).err));
}

TEST(ConnHelpers, ReadFullReportsAShortStream) {
    auto [a, b] = NewMemoryConnPair();
    ASSERT_FALSE(WriteAll(*b, "ab").err);
    b->CloseWrite();
    char buf[4];
    auto r = ReadFull(*a, buf, 4);
    EXPECT_EQ(r.n, 2U);
    EXPECT_EQ(r.err, ErrUnexpectedEOF);
    EXPECT_EQ(ReadFull(*a, buf, 4).err, ErrEOF);
}

}  // namespace
}  // namespace kelvane::net
