#include "internal/mqttclient/mqtt_client.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "internal/mqttclient/testing/mosquitto.h"
#include "logging/testing/recording_logger.h"
#include "net/tcp_conn.h"
#include "net/testing/free_port.h"
#include "net/testing/leak_check.h"

namespace kelvane::mqttclient {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;
using logging::RecordingLogger;

constexpr auto kWait = 20s;

struct Received {
    std::string topic;
    std::string payload;
};

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

::testing::AssertionResult ok(const base::Error& err) {
    if (err) {
        return ::testing::AssertionFailure() << err.Text();
    }
    return ::testing::AssertionSuccess();
}

// Polls cond until it holds or the generous time-out passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds timeout = kWait) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        base::Sleep(10ms);
    }
    return true;
}

// A wrapper with short intervals whose callbacks feed channels.
struct Client {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    base::Chan<bool> connected{64};
    base::Chan<Received> messages{1024};
    MqttClientPtr c;

    explicit Client(const std::string& url, std::vector<Option> extra = {}, bool handlers = true) {
        std::vector<Option> opts = {WithLogger(log), WithAckTimeout(2s), WithReconnectInterval(1s, 2s)};
        opts.insert(opts.end(), extra.begin(), extra.end());
        c = NewMqttClientWrapper(url, "client-" + std::to_string(++seq), opts);
        if (handlers) {
            c->SetConnectedHandler([ch = connected](bool v) mutable { ch.TrySend(v); });
            c->SetCallbackHandler([ch = messages](const std::string& t, const std::string& p) mutable {
                ch.TrySend(Received{t, p});
            });
        }
    }
    std::optional<bool> nextConnected() { return connected.RecvFor(kWait); }
    std::optional<Received> nextMessage() { return messages.RecvFor(kWait); }
    static inline std::atomic<int> seq{0};
};

class MqttClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto m = mqtttest::Mosquitto::Start();
        ASSERT_TRUE(m.ok()) << m.error().Text();
        broker_ = std::move(*m);
    }
    testing::LeakCheck leaks_;
    std::unique_ptr<mqtttest::Mosquitto> broker_;
};

TEST_F(MqttClientTest, WithoutClientEveryOperationIsNotConnected) {
    Client a(broker_->URL());
    const std::vector<std::pair<const char*, std::function<base::Error()>>> ops = {
        {"publish", [&] { return a.c->Publish("t", 1, false, "x"); }},
        {"subscribe", [&] { return a.c->Subscribe("t", 1); }},
        {"unsubscribe", [&] { return a.c->Unsubscribe("t"); }},
    };
    auto check = [&](const char* when) {
        for (const auto& [name, op] : ops) {
            base::Error err = op();
            EXPECT_TRUE(base::Is(err, ErrNotConnected)) << when << " " << name << ": " << err.Text();
            EXPECT_EQ(err.Text(), "Client is not yet connected");
        }
    };
    check("before connect");
    ASSERT_TRUE(ok(a.c->Connect())) << "connect";
    ASSERT_EQ(a.nextConnected(), true);
    a.c->Disconnect(0);
    check("after disconnect");

    a.c->Disconnect(0);
    auto infos = a.log->Texts(LogLevel::Info);
    EXPECT_EQ(countContaining(infos, "Disconnect"), 2u);
    EXPECT_EQ(countContaining(infos, "MQTT client does not exist and is already disconnected"), 1u);
    // The publication before the first connect never reached the broker.
    EXPECT_EQ(broker_->Log().find("PUBLISH"), std::string::npos);
}

TEST_F(MqttClientTest, PublishAndSubscribeWithAcknowledgements) {
    Client sub(broker_->URL());
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_TRUE(ok(pub.c->Connect()));
    ASSERT_EQ(sub.nextConnected(), true);
    // QoS 0 asked, QoS 1 subscribed.
    ASSERT_TRUE(ok(sub.c->Subscribe("edge/#", 0)));
    EXPECT_NE(broker_->Log().find("edge/# (QoS 1)"), std::string::npos) << broker_->Log();

    const std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(ok(pub.c->Publish("edge/thing/response", 1, false, binary)));
    auto m = sub.nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "edge/thing/response");
    EXPECT_EQ(m->payload, binary);

    ASSERT_TRUE(ok(sub.c->Unsubscribe("edge/#")));
    ASSERT_TRUE(ok(pub.c->Publish("edge/x", 1, false, "after")));
    ASSERT_TRUE(ok(sub.c->Subscribe("probe", 1)));
    ASSERT_TRUE(ok(pub.c->Publish("probe", 1, false, "p")));
    auto next = sub.nextMessage();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->topic, "probe") << "a message after unsubscribing was delivered";

    auto infos = sub.log->Texts(LogLevel::Info);
    EXPECT_EQ(countContaining(infos, "Subscribe to topic: 'edge/#'"), 1u);
    EXPECT_EQ(countContaining(infos, "Unsubscribe topic: 'edge/#'"), 1u);
    EXPECT_EQ(countContaining(infos, "Connection attempt to URL '" + broker_->URL() + "'"), 1u);
    EXPECT_EQ(countContaining(infos, "Connected"), 1u);
}

TEST_F(MqttClientTest, BrokerRestartReconnectsWithACleanSession) {
    Client sub(broker_->URL());
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_EQ(sub.nextConnected(), true);
    ASSERT_TRUE(ok(sub.c->Subscribe("t", 1)));

    broker_->Stop();
    EXPECT_EQ(sub.nextConnected(), false);
    // While the connection is down a client object exists: the library reports its own error.
    base::Error err = sub.c->Publish("t", 1, false, "x");
    EXPECT_TRUE(err);
    EXPECT_FALSE(base::Is(err, ErrNotConnected));

    ASSERT_FALSE(broker_->Restart());
    EXPECT_EQ(sub.nextConnected(), true);
    ASSERT_TRUE(ok(pub.c->Connect()));
    // The broker forgot the subscription: only a new one brings messages.
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "lost")));
    ASSERT_TRUE(ok(sub.c->Subscribe("t", 1)));
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "again")));
    auto m = sub.nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "again");

    auto warns = sub.log->Texts(LogLevel::Warn);
    EXPECT_EQ(countContaining(warns, "Lost connection. Err: "), 1u);
    auto infos = sub.log->Texts(LogLevel::Info);
    EXPECT_GE(countContaining(infos, "Reconnecting clientID 'client-"), 1u);
    EXPECT_EQ(countContaining(infos, "Connected"), 2u);
}

TEST_F(MqttClientTest, FailedFirstConnectIsNotRetriedByTheClient) {
    const int port = testing::FreePort();
    Client a("tcp://127.0.0.1:" + std::to_string(port));
    base::Error err = a.c->Connect();
    ASSERT_TRUE(err);

    // Something listens now; a client that kept retrying would arrive within its 1-2 s back-off.
    auto l = net::ListenTCP("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(l.ok()) << l.error().Text();
    std::atomic<int> accepted{0};
    base::WaitGroup wg;
    base::Go(wg, [&] {
        while ((*l)->Accept().ok()) {
            ++accepted;
        }
    });
    base::Sleep(4s);
    (*l)->Close();
    wg.Wait();
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_TRUE(base::Is(a.c->Publish("t", 1, false, "x"), ErrNotConnected));
    EXPECT_FALSE(a.connected.TryRecv()) << "a failed first connection reported a connection event";
    EXPECT_EQ(PlatformClients(), 0u);
}

TEST_F(MqttClientTest, DisconnectReturnsWhileTheBrokerIsGoneOrFrozen) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen broker" : "stopped broker");
        Client a(broker_->URL(), {WithDisconnectTimeout(1s)});
        ASSERT_TRUE(ok(a.c->Connect()));
        ASSERT_EQ(a.nextConnected(), true);
        if (frozen) {
            broker_->Pause();
        } else {
            broker_->Stop();
            ASSERT_EQ(a.nextConnected(), false);
        }
        base::Chan<base::Unit> done(1);
        base::Go([&a, done]() mutable {
            a.c->Disconnect(100);
            done.TrySend(base::Unit{});
        });
        bool timedOut = false;
        done.RecvFor(kWait, &timedOut);
        ASSERT_FALSE(timedOut) << "Disconnect hangs";
        if (frozen) {
            broker_->Resume();
        } else {
            ASSERT_FALSE(broker_->Restart());
        }
    }
}

TEST_F(MqttClientTest, DisconnectLeavesNoLibraryThreads) {
    Client a(broker_->URL());
    const std::size_t before = threadCount();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ok(a.c->Connect()));
        ASSERT_EQ(a.nextConnected(), true);
        ASSERT_GT(threadCount(), before);
        EXPECT_EQ(PlatformClients(), 1u);
        a.c->Disconnect(0);
        EXPECT_EQ(PlatformClients(), 0u);
        EXPECT_TRUE(eventually([&] { return threadCount() <= before; }))
            << "round " << round << ": " << threadCount() << " threads, " << before << " before";
    }
}

TEST_F(MqttClientTest, MissingAcknowledgementTimesOut) {
    Client a(broker_->URL(), {WithAckTimeout(300ms)});
    ASSERT_TRUE(ok(a.c->Connect()));
    broker_->Pause();
    for (const auto& err : {a.c->Publish("t", 1, false, "x"), a.c->Subscribe("t", 1), a.c->Unsubscribe("t")}) {
        EXPECT_EQ(err.Text(), "timeout. No ACK received");
    }
    EXPECT_EQ(countContaining(a.log->Texts(LogLevel::Error), "Could not subscribe to 't': timeout. No ACK received"),
              1u);
    broker_->Resume();
}

// Unacknowledged publications are bounded: the library keeps at most the in-flight limit on the wire and the
// buffer limit queued behind them; beyond that a publication fails at once.
TEST_F(MqttClientTest, LimitsBoundUnansweredPublications) {
    Client a(broker_->URL(), {WithAckTimeout(100ms), WithLimits(2, 3)});
    ASSERT_TRUE(ok(a.c->Connect()));
    ASSERT_TRUE(ok(a.c->Connect())) << "a second Connect while connected";
    broker_->Pause();
    std::vector<std::string> errs;
    errs.reserve(10);
    for (int i = 0; i < 10; ++i) {
        errs.push_back(a.c->Publish("t", 1, false, "x").Text());
    }
    broker_->Resume();
    const auto timeouts = std::count(errs.begin(), errs.end(), "timeout. No ACK received");
    EXPECT_EQ(timeouts, 2 + 3);
    for (std::size_t i = static_cast<std::size_t>(timeouts); i < errs.size(); ++i) {
        EXPECT_NE(errs[i], "timeout. No ACK received") << i;
        EXPECT_FALSE(errs[i].empty()) << i;
    }
}

// A callback that blocks holds back only later messages of its own client: the inbox fills, further messages are
// dropped with one Warn line each, the blocked client's own publications are still acknowledged, and one overflow
// notice follows the burst.
TEST_F(MqttClientTest, FullInboxDropsWithAWarningWhileAcksFlow) {
    constexpr int kSent = 40;
    Client sub(broker_->URL(), {WithInbox(4, 1 << 20)}, false);
    base::Chan<base::Unit> release(0);
    std::atomic<int> delivered{0};
    sub.c->SetCallbackHandler([&](const std::string&, const std::string&) {
        if (delivered++ == 0) {
            release.Recv();
        }
    });
    struct Notice {
        std::size_t dropped;
        int deliveredBefore;
    };
    base::Chan<Notice> notices(8);
    sub.c->SetOverflowHandler([&](std::size_t n) { notices.TrySend(Notice{n, delivered.load()}); });
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_TRUE(ok(pub.c->Connect()));
    ASSERT_TRUE(ok(sub.c->Subscribe("flood", 1)));
    for (int i = 0; i < kSent; ++i) {
        ASSERT_TRUE(ok(pub.c->Publish("flood", 1, false, std::to_string(i))));
    }
    auto dropped = [&] { return countContaining(sub.log->Texts(LogLevel::Warn), "Inbox full"); };
    // Every message is either waiting (at most 4) or dropped, while the first one's callback still blocks.
    ASSERT_TRUE(eventually([&] { return dropped() >= kSent - 1 - 4; })) << dropped();
    EXPECT_TRUE(ok(sub.c->Publish("other", 1, false, "mine"))) << "acknowledgement held back by a blocked callback";

    release.Send(base::Unit{});
    ASSERT_TRUE(eventually([&] { return delivered.load() + static_cast<int>(dropped()) == kSent; }))
        << delivered.load() << " delivered, " << dropped() << " dropped";
    EXPECT_LE(delivered.load(), 5);
    // One notice for the burst, after the kept messages, counting every drop.
    auto notice = notices.RecvFor(kWait);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->dropped, dropped());
    EXPECT_EQ(notice->deliveredBefore, delivered.load());
    EXPECT_FALSE(notices.TryRecv());
    EXPECT_EQ(countContaining(sub.log->Texts(LogLevel::Warn), "dropping message on topic \"flood\""), dropped());
    sub.c->Disconnect(0);
    pub.c->Disconnect(0);
}

// The byte bound admits one large message into an empty inbox but nothing beyond the bound behind it.
TEST_F(MqttClientTest, InboxByteBound) {
    Client sub(broker_->URL(), {WithInbox(100, 1000)}, false);
    base::Chan<base::Unit> release(0);
    base::Chan<std::size_t> sizes(16);
    std::atomic<bool> first{true};
    sub.c->SetCallbackHandler([&](const std::string&, const std::string& p) {
        if (first.exchange(false)) {
            release.Recv();
        }
        sizes.TrySend(p.size());
    });
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_TRUE(ok(pub.c->Connect()));
    ASSERT_TRUE(ok(sub.c->Subscribe("big", 1)));
    ASSERT_TRUE(ok(pub.c->Publish("big", 1, false, "block")));
    ASSERT_TRUE(eventually([&] { return !first.load(); }));
    for (std::size_t n : {5000u, 600u}) {
        ASSERT_TRUE(ok(pub.c->Publish("big", 1, false, std::string(n, 'x'))));
    }
    ASSERT_TRUE(eventually([&] { return countContaining(sub.log->Texts(LogLevel::Warn), "Inbox full") == 1; }));
    release.Send(base::Unit{});
    ASSERT_TRUE(ok(pub.c->Publish("big", 1, false, std::string(600, 'x'))));
    std::vector<std::size_t> got;
    for (int i = 0; i < 3; ++i) {
        auto s = sizes.RecvFor(kWait);
        ASSERT_TRUE(s);
        got.push_back(*s);
    }
    EXPECT_EQ(got, (std::vector<std::size_t>{5u, 5000u, 600u}));
    sub.c->Disconnect(0);
    pub.c->Disconnect(0);
}

// Messages of a client object that Disconnect dropped are not delivered after a new Connect.
TEST_F(MqttClientTest, EventsOfAnOldClientAreIgnored) {
    Client sub(broker_->URL(), {WithInbox(2, 1 << 20)}, false);
    base::Chan<base::Unit> release(0);
    std::vector<std::string> got;
    std::mutex mu;
    std::atomic<bool> first{true};
    sub.c->SetCallbackHandler([&](const std::string&, const std::string& p) {
        if (first.exchange(false)) {
            release.Recv();
        }
        std::lock_guard lock(mu);
        got.push_back(p);
    });
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_TRUE(ok(pub.c->Connect()));
    ASSERT_TRUE(ok(sub.c->Subscribe("t", 1)));
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "old-1")));
    ASSERT_TRUE(eventually([&] { return !first.load(); }));
    // The dropped fourth shows that the second and third wait in the inbox.
    for (const char* p : {"old-2", "old-3", "old-4"}) {
        ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, p)));
    }
    ASSERT_TRUE(eventually([&] { return countContaining(sub.log->Texts(LogLevel::Warn), "Inbox full") == 1; }));
    sub.c->Disconnect(0);
    ASSERT_TRUE(ok(sub.c->Connect()));
    ASSERT_TRUE(ok(sub.c->Subscribe("t", 1)));
    release.Send(base::Unit{});
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "new")));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !got.empty() && got.back() == "new";
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"old-1", "new"}));
    EXPECT_EQ(countContaining(sub.log->Texts(LogLevel::Debug), "Message discarded - clients not matching: 't'"), 2u);
}

TEST_F(MqttClientTest, EventsWithoutCallbacksAreLoggedAndDropped) {
    Client bare(broker_->URL(), {}, false);
    Client pub(broker_->URL());
    ASSERT_TRUE(ok(bare.c->Connect()));
    ASSERT_TRUE(ok(pub.c->Connect()));
    ASSERT_TRUE(ok(bare.c->Subscribe("t", 1)));
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "x")));
    EXPECT_TRUE(eventually([&] {
        auto w = bare.log->Texts(LogLevel::Warn);
        return countContaining(w, "No subscription callback found") == 1 &&
               countContaining(w, "connectedCallback not set") == 1;
    }));
    // Registered later, the callback receives what comes after.
    base::Chan<std::string> ch(4);
    bare.c->SetCallbackHandler([ch](const std::string&, const std::string& p) mutable { ch.TrySend(p); });
    ASSERT_TRUE(ok(pub.c->Publish("t", 1, false, "y")));
    EXPECT_EQ(ch.RecvFor(kWait), "y");
}

TEST(MqttClientSilentBrokerTest, DisconnectEndsAConnectionAttemptTheBrokerNeverAnswers) {
    testing::LeakCheck leaks;
    base::Chan<base::Unit> accepted(4);
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    net::TcpListenerPtr listener = *l;
    base::WaitGroup wg;
    base::Go(wg, [listener, accepted]() mutable {
        std::vector<net::ConnPtr> held;  // takes CONNECT, never sends CONNACK
        while (true) {
            auto c = listener->Accept();
            if (!c.ok()) {
                break;
            }
            held.push_back(*c);
            accepted.TrySend({});
        }
        for (auto& c : held) {
            c->Close();
        }
    });
    {
        Client a("tcp://" + listener->Address().String(), {WithConnectTimeout(60s)});
        base::Chan<base::Error> connected(1);
        base::WaitGroup attempt;
        base::Go(attempt, [&] { connected.Send(a.c->Connect()); });
        ASSERT_TRUE(accepted.RecvFor(kWait).has_value());

        base::Chan<base::Unit> disconnected(1);
        base::Go(attempt, [&] {
            a.c->Disconnect(0);
            disconnected.Send({});
        });
        bool timedOut = false;
        disconnected.RecvFor(kWait, &timedOut);
        EXPECT_FALSE(timedOut) << "Disconnect waited for the connect time-out";
        auto err = connected.Recv();
        attempt.Wait();
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(*err);
        EXPECT_EQ(PlatformClients(), 0u);
    }
    listener->Close();
    wg.Wait();
}

// The least of an MQTT 3.1.1 broker: CONNACK to the CONNECT, then one PUBLISH (QoS 0) with the given topic,
// then it reads until the client leaves. A broker is outside input like any other peer.
class ScriptedBroker {
  public:
    explicit ScriptedBroker(std::string topic) : topic_(std::move(topic)) {
        auto l = net::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(l.ok());
        listener_ = *l;
        base::Go(wg_, [this] { serve(); });
    }
    ~ScriptedBroker() {
        listener_->Close();
        {
            std::lock_guard lock(mu_);
            if (conn_) {
                conn_->Close();
            }
        }
        wg_.Wait();
    }
    std::string URL() const { return "tcp://" + listener_->Address().String(); }

  private:
    static bool readPacket(net::Conn& c) {
        char b = 0;
        if (c.Read(&b, 1).err) {
            return false;
        }
        std::size_t len = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (c.Read(&b, 1).err) {
                return false;
            }
            len |= static_cast<std::size_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        std::string body(len, '\0');
        for (std::size_t got = 0; got < len;) {
            auto r = c.Read(body.data() + got, len - got);
            if (r.err) {
                return false;
            }
            got += r.n;
        }
        return true;
    }
    void serve() {
        auto c = listener_->Accept();
        if (!c.ok()) {
            return;
        }
        {
            std::lock_guard lock(mu_);
            conn_ = *c;
        }
        if (!readPacket(**c)) {
            return;
        }
        std::string out("\x20\x02\x00\x00", 4);
        std::string body;
        body += static_cast<char>(topic_.size() >> 8);
        body += static_cast<char>(topic_.size() & 0xff);
        body += topic_ + "payload";
        out += '\x30';
        for (std::size_t n = body.size();;) {
            char digit = static_cast<char>(n & 0x7f);
            n >>= 7;
            out += n > 0 ? static_cast<char>(digit | 0x80) : digit;
            if (n == 0) {
                break;
            }
        }
        out += body;
        if ((*c)->Write(out.data(), out.size()).err) {
            return;
        }
        while (readPacket(**c)) {
        }
    }
    std::string topic_;
    net::ListenerPtr listener_;
    std::mutex mu_;
    net::ConnPtr conn_;
    base::WaitGroup wg_;
};

TEST(MqttClientHostileBrokerTest, TopicsReachTheLogEscapedAndCut) {
    struct Case {
        const char* name;
        std::string topic;
    } cases[] = {
        {"line break", "edge/x'\n[Error] forged line\r"},
        {"controls", std::string("a\x1b[2Jb\x7f\x01", 8)},
        {"long", std::string(60000, 't')},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedBroker broker(tc.topic);
        Client a(broker.URL());
        ASSERT_TRUE(ok(a.c->Connect()));
        auto m = a.nextMessage();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->topic, tc.topic);  // the connector gets the topic as it came
        a.c->Disconnect(0);
        bool seen = false;
        for (const auto& line : a.log->Texts(LogLevel::Debug)) {
            seen = seen || line.find("Incoming message: ") != std::string::npos;
            EXPECT_EQ(line.find_first_of(std::string("\r\n\x1b\x7f\x01", 5)), std::string::npos) << line;
            EXPECT_LT(line.size(), 2048u);
        }
        EXPECT_TRUE(seen);
    }
}

}  // namespace
}  // namespace kelvane::mqttclient
