// The server session fed with scripted frames over an in-memory pipe: the frames it answers are read back
// one by one, no sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/chan.h"
#include "base/task.h"
#include "net/http2/server.h"
#include "net/http2/testing/frame_peer.h"
#include "net/testing/memory_conn.h"

namespace kelvane::http2 {
namespace {

using testing::FramePeer;
using Fields = FramePeer::Fields;
using namespace std::chrono_literals;

std::string readAll(net::Reader& r) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto res = r.Read(buf, sizeof buf);
        out.append(buf, res.n);
        if (res.err) {
            return out;
        }
    }
}

Fields post(const std::string& path, const Fields& extra = {}) {
    Fields f = {{":method", "POST"}, {":scheme", "https"}, {":authority", "test"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// An extended CONNECT (RFC 8441) for protocol.
Fields extendedConnect(const std::string& protocol, const std::string& path = "/") {
    return {
        {":method", "CONNECT"}, {":scheme", "https"}, {":authority", "t:1"}, {":path", path}, {":protocol", protocol}};
}

class SessionTest : public ::testing::Test {
  protected:
    void Start(std::function<void(http::ResponseWriter&, http::Request&)> fn, std::vector<ServerOption> opts = {}) {
        auto [c, s] = net::NewMemoryConnPair({.bufferSize = 8 << 20});
        client_ = c;
        auto handler = std::make_shared<http::HandlerFunc>(std::move(fn));
        opts.push_back(WithErrorLog([](const std::string&) {}));
        base::Go([this, s = s, handler, opts] { served_.Send(ServeConn(s, handler, opts)); });
        peer_ = std::make_unique<FramePeer>(c);
    }
    void Handshake() {
        peer_->Preface();
        ASSERT_TRUE(peer_->UntilType(NGHTTP2_SETTINGS));
        peer_->SettingsAck();
    }
    void TearDown() override {
        if (client_) {
            client_->Close();
            auto r = served_.RecvFor(10s);
            EXPECT_TRUE(r.has_value()) << "ServeConn did not return";
        }
    }
    // The response head on stream id, skipping other frames.
    std::optional<FramePeer::Frame> head(std::int32_t id) { return peer_->UntilType(NGHTTP2_HEADERS, id); }
    // DATA of stream id up to END_STREAM.
    std::string body(std::int32_t id) {
        std::string out;
        for (;;) {
            auto f = peer_->Until([&](const FramePeer::Frame& fr) { return fr.id == id; });
            if (!f) {
                ADD_FAILURE() << "no END_STREAM on stream " << id;
                return out;
            }
            if (f->type == NGHTTP2_DATA) {
                out += f->payload;
            }
            if (f->endStream() || f->type == NGHTTP2_RST_STREAM) {
                return out;
            }
        }
    }

    net::MemoryConnPtr client_;
    std::unique_ptr<FramePeer> peer_;
    base::Chan<base::Error> served_{1};
};

TEST_F(SessionTest, AnnouncesSettingsThenRaisesConnectionWindow) {
    Start([](http::ResponseWriter&, http::Request&) {});
    peer_->Preface();
    auto s = peer_->Next();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->type, NGHTTP2_SETTINGS);
    ASSERT_EQ(s->flags & NGHTTP2_FLAG_ACK, 0);
    std::map<int, std::uint32_t> got;
    for (std::size_t i = 0; i + 6 <= s->payload.size(); i += 6) {
        got[(static_cast<unsigned char>(s->payload[i]) << 8) | static_cast<unsigned char>(s->payload[i + 1])] =
            s->u32(i + 2);
    }
    std::map<int, std::uint32_t> want = {
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576}, {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1048896}};
    EXPECT_EQ(got, want);
    auto wu = peer_->Next();
    ASSERT_TRUE(wu);
    ASSERT_EQ(wu->type, NGHTTP2_WINDOW_UPDATE);
    EXPECT_EQ(wu->id, 0);
    EXPECT_EQ(wu->u32(0), 1048576u - 65535u);
}

TEST_F(SessionTest, RequestWithBodyIsReadAndAnswered) {
    Start([](http::ResponseWriter& w, http::Request& r) {
        std::string b = readAll(*r.body);
        w.GetHeader().Set("X-Len", std::to_string(r.contentLength));
        w.Write("got:" + b);
    });
    Handshake();
    peer_->Headers(1, post("/up", {{"content-length", "11"}}), false);
    peer_->RawData(1, "hello ", false);
    peer_->RawData(1, "world", true);
    auto h = head(1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
    EXPECT_EQ(h->field("x-len"), "11");
    EXPECT_FALSE(h->endStream());
    EXPECT_EQ(body(1), "got:hello world");
}

struct Seen {
    std::string method, requestURI, path, query, host, proto;
    http::Header header;
    std::int64_t contentLength = 0;
    bool noBody = false;
};

TEST_F(SessionTest, RequestsArePresentedWithoutPseudoHeaders) {
    base::Chan<Seen> seen(8);
    Start([=](http::ResponseWriter&, http::Request& r) mutable {
        seen.Send(Seen{r.method, r.requestURI, r.url.Path(), r.url.RawQuery(), r.host, r.proto, r.header,
                       r.contentLength, r.noBody});
    });
    Handshake();
    struct Case {
        std::string name;
        Fields fields;
        bool endStream;
        std::vector<std::string> connection, upgrade;
    };
    Fields connect = {{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "tgt:443"}, {":path", "/ws/x?a=1"}};
    std::vector<Case> cases = {
        {"extended CONNECT without client Connection",
         [&] {
             Fields f = connect;
             f.emplace_back(":protocol", "websocket");
             f.emplace_back("x-multi", "1");
             f.emplace_back("x-multi", "2");
             return f;
         }(),
         false,
         {"upgrade"},
         {"websocket"}},
        {"extended CONNECT keeps the client's first values",
         [&] {
             Fields f = connect;
             f.emplace_back(":protocol", "websocket");
             f.emplace_back("connection", "connect-tcp");
             f.emplace_back("upgrade", "h2c");
             return f;
         }(),
         false,
         {"connect-tcp", "upgrade"},
         {"h2c", "websocket"}},
        {"plain CONNECT", connect, false, {}, {}},
    };
    std::int32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->Headers(id, c.fields, c.endStream);
        auto s = seen.RecvFor(10s);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->method, "CONNECT");
        EXPECT_EQ(s->requestURI, "/ws/x?a=1");
        EXPECT_EQ(s->path, "/ws/x");
        EXPECT_EQ(s->query, "a=1");
        EXPECT_EQ(s->host, "tgt:443");
        EXPECT_EQ(s->proto, "HTTP/2.0");
        EXPECT_EQ(s->contentLength, -1);
        EXPECT_FALSE(s->noBody);
        EXPECT_EQ(s->header.Values("Connection"), c.connection);
        EXPECT_EQ(s->header.Values("Upgrade"), c.upgrade);
        for (const auto& [k, v] : s->header) {
            EXPECT_NE(k.front(), ':') << k;
        }
        if (id == 1) {
            EXPECT_EQ(s->header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
        }
        id += 2;
    }

    // A head that ends the stream carries the empty-body marker; split cookies are joined.
    peer_->Get(id, "/g", {{"cookie", "a=1"}, {"cookie", "b=2"}});
    auto s = seen.RecvFor(10s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->noBody);
    EXPECT_EQ(s->contentLength, 0);
    EXPECT_EQ(s->header.Get("Cookie"), "a=1; b=2");
    EXPECT_FALSE(s->header.Has("Connection"));
}

TEST_F(SessionTest, InvalidRequestsResetTheirStreamOnly) {
    Start([](http::ResponseWriter& w, http::Request& r) {
        readAll(*r.body);
        w.WriteHeader(200);
    });
    Handshake();
    struct Case {
        std::string name;
        Fields fields;
        std::vector<std::string> data;  // DATA frames after the head; the last ends the stream
        Fields trailers;
        bool trailersEnd = true;
    };
    Fields g = {{":method", "GET"}, {":scheme", "https"}, {":authority", "t"}, {":path", "/"}};
    auto with = [&](Fields base, Fields extra) {
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };
    std::vector<Case> cases = {
        {"upper-case name", with(g, {{"X-Up", "1"}})},
        {"illegal name character", with(g, {{"x a", "1"}})},
        {"CR in value", with(g, {{"x-a", "a\rb"}})},
        {"LF in value", with(g, {{"x-a", "a\nb"}})},
        {"NUL in value", with(g, {{"x-a", std::string("a\0b", 3)}})},
        {"unknown pseudo-header", with(g, {{":foo", "1"}})},
        {"duplicate :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/b"}}},
        {"pseudo-header after a regular one", {{":method", "GET"}, {":scheme", "https"}, {"x-a", "1"}, {":path", "/"}}},
        {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}},
        {"missing :method", {{":scheme", "https"}, {":path", "/"}}},
        {"missing :path", {{":method", "GET"}, {":scheme", "https"}}},
        {":protocol on GET", with(g, {{":protocol", "websocket"}})},
        {"CONNECT with authority only", {{":method", "CONNECT"}, {":authority", "t:1"}}},
        {"CONNECT without :path", {{":method", "CONNECT"}, {":authority", "t:1"}, {":scheme", "https"}}},
        {"transfer-encoding", with(g, {{"transfer-encoding", "chunked"}})},
        {"te other than trailers", with(g, {{"te", "gzip"}})},
        {"keep-alive", with(g, {{"keep-alive", "5"}})},
        {"DATA shorter than content-length", post("/", {{"content-length", "5"}}), {"abc"}},
        {"DATA beyond content-length", post("/", {{"content-length", "2"}}), {"abcde"}},
        {"two content-length values", post("/", {{"content-length", "2"}, {"content-length", "3"}}), {"ab"}},
        {"trailers without END_STREAM", post("/"), {"ab"}, {{"x-t", "1"}}, false},
        {"pseudo-header in trailers", post("/"), {"ab"}, {{":path", "/"}}, true},
        {"header list above the announced size",
         [&] {
             Fields f = g;
             for (int i = 0; i < 20; ++i) {
                 f.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'a'));
             }
             return f;
         }()},
    };
    std::int32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool headEnds = c.data.empty() && c.trailers.empty();
        peer_->Headers(id, c.fields, headEnds, 1 << 20);
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            peer_->RawData(id, c.data[i], c.trailers.empty() && i + 1 == c.data.size());
        }
        if (!c.trailers.empty()) {
            peer_->Headers(id, c.trailers, c.trailersEnd);
        }
        auto rst = peer_->UntilType(NGHTTP2_RST_STREAM, id);
        ASSERT_TRUE(rst) << "no reset";
        EXPECT_EQ(rst->u32(0), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
        id += 2;
    }
    // The connection is still good, and "connection"/"upgrade" pass on an ordinary request too.
    peer_->Get(id, "/ok", {{"connection", "keep-alive"}, {"upgrade", "websocket"}, {"te", "trailers"}});
    auto h = head(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
}

TEST_F(SessionTest, RequestsThatMustNotGoOnAreAnswered400WithoutAHandler) {
    std::atomic<int> handled{0};
    base::Chan<std::string> seen(8);
    Start([&handled, seen](http::ResponseWriter& w, http::Request& r) mutable {
        ++handled;
        seen.TrySend(r.requestURI);
        readAll(*r.body);
        w.WriteHeader(200);
    });
    Handshake();
    struct Case {
        std::string name;
        std::string method, path;
        Fields extra;
        bool body = false;  // the head leaves the stream open and a DATA frame follows
    };
    const Case cases[] = {
        {"blank in :path", "GET", "/kxm/x?q=a%20b HTTP/1.0"},
        {"HTAB in :path", "GET", "/kxm/a\tb"},
        {"control in :path", "GET", "/kxm/a\x01"},
        {"DEL in :path", "GET", "/kxm/a\x7f"},
        {"'#' in :path", "GET", "/kxm/a#frag"},
        {"dot-dot segment", "GET", "/kxm/allowed/../admin"},
        {"encoded dot-dot segment", "GET", "/kxm/allowed/%2e%2e/admin"},
        {"encoded separators", "GET", "/kxm/allowed%2f..%5cadmin"},
        {"dot segment", "GET", "/kxm/./admin"},
        {"dot segment of a CONNECT", "CONNECT", "/kxm/../ws", {{":protocol", "websocket"}}},
        {"blank in :method", "GE T", "/kxm/x"},
        {"non-token :method", "GET\x01", "/kxm/x"},
        {"controls in a value",
         "GET",
         "/kxm/x",
         {{"x-a",
           "a\x0b"
           "b\x7f"
           "c\x01"
           "d"}}},
        {"refused head with a body", "POST", "/kxm/../x", {}, true},
    };
    std::int32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields f = {{":method", c.method}, {":scheme", "https"}, {":authority", "t"}, {":path", c.path}};
        f.insert(f.begin() + 4, c.extra.begin(), c.extra.end());
        peer_->Headers(id, f, !c.body);
        if (c.body) {
            peer_->RawData(id, "abc", true);
        }
        auto h = head(id);
        ASSERT_TRUE(h) << "no answer";
        EXPECT_EQ(h->field(":status"), "400");
        EXPECT_TRUE(h->endStream());
        id += 2;
    }
    // Printable bytes that clients leave unencoded in queries still pass, and the connection is still good.
    peer_->Get(id, "/kxm/x?q=[a]{b}|c^d&e=..%2f");
    auto h = head(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
    auto uri = seen.RecvFor(10s);
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, "/kxm/x?q=[a]{b}|c^d&e=..%2f");
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(SessionTest, PeerResetEndsTheRequestContext) {
    base::Chan<int> started(1);
    base::Chan<bool> ended(1);
    Start([=](http::ResponseWriter&, http::Request& r) mutable {
        started.Send(1);
        ended.Send(r.ctx.WaitFor(10s));
        auto res = r.body->Read(nullptr, 0);
        EXPECT_TRUE(base::Is(res.err, ErrStreamReset)) << res.err.Text();
    });
    Handshake();
    peer_->Headers(1, post("/wait"), false);
    ASSERT_TRUE(started.RecvFor(10s));
    peer_->Rst(1, NGHTTP2_CANCEL);
    auto e = ended.RecvFor(10s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
}

TEST_F(SessionTest, HandlerReturnEndsTheStream) {
    Start([](http::ResponseWriter&, http::Request&) {});
    Handshake();
    // Nothing written: END_STREAM rides on the HEADERS frame.
    peer_->Get(1, "/");
    auto h = head(1);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->endStream());

    // Unread body: our END_STREAM first, then RST_STREAM(NO_ERROR).
    peer_->Headers(3, post("/"), false);
    peer_->RawData(3, "unread", false);
    auto f1 = peer_->Until([](const FramePeer::Frame& f) { return f.id == 3; });
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->type, NGHTTP2_HEADERS);
    EXPECT_TRUE(f1->endStream());
    auto f2 = peer_->Until([](const FramePeer::Frame& f) { return f.id == 3; });
    ASSERT_TRUE(f2);
    ASSERT_EQ(f2->type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(f2->u32(0), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(SessionTest, CloseHandleEndsOneStream) {
    base::Chan<base::Error> after(1);
    Start([=](http::ResponseWriter& w, http::Request& r) mutable {
        if (r.url.Path() != "/close") {
            w.Write("ok");
            return;
        }
        auto* h2w = dynamic_cast<ResponseWriter*>(&w);
        ASSERT_NE(h2w, nullptr);
        EXPECT_EQ(h2w->StreamID(), 1);
        w.Write("partial");
        h2w->Close();
        EXPECT_TRUE(r.ctx.IsDone());
        after.Send(w.Write("more").err);
    });
    Handshake();
    peer_->Headers(1, post("/close"), false);
    auto rst = peer_->UntilType(NGHTTP2_RST_STREAM, 1);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->u32(0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    auto e = after.RecvFor(10s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
    peer_->Get(3, "/other");
    EXPECT_EQ(body(3), "ok");
}

// A client that grants no window: a write with a write time-out gives up once nothing was taken for that
// long, and the aborted answer reaches the client as RST_STREAM, never as END_STREAM.
TEST_F(SessionTest, WriteTimeoutAndAbortOnAZeroWindow) {
    base::Chan<base::Error> wrote(1);
    Start(
        [=](http::ResponseWriter& w, http::Request&) mutable {
            w.SetWriteTimeout(200ms);
            auto r = w.Write(std::string(1 << 20, 'z'));
            wrote.Send(r.err);
            (void)w.Abort();
        },
        {WithStreamSendBuffer(std::size_t{64} * 1024)});
    peer_->Preface({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    ASSERT_TRUE(peer_->UntilType(NGHTTP2_SETTINGS));
    peer_->SettingsAck();
    peer_->Get(1, "/");
    auto err = wrote.RecvFor(10s);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(net::IsTimeout(*err)) << err->Text();
    auto f = peer_->Until([](const FramePeer::Frame& fr) { return fr.id == 1 && fr.type != NGHTTP2_HEADERS; });
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(f->u32(0), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

// A client that takes nothing beyond its first window: what the answer's writer gets rid of is that window and
// a small floor, not the whole send buffer of the stream.
TEST_F(SessionTest, StalledClientPinsLittleMoreThanItsWindow) {
    base::Chan<std::size_t> accepted(1);
    Start([=](http::ResponseWriter& w, http::Request&) mutable {
        w.SetWriteTimeout(200ms);
        const std::string piece(1024, 'x');
        std::size_t total = 0;
        for (;;) {
            auto r = w.Write(piece);
            total += r.n;
            if (r.err) {
                break;
            }
        }
        accepted.Send(total);
    });
    Handshake();  // the default windows: 65535 bytes for the stream and for the connection
    peer_->Get(1, "/");
    auto total = accepted.RecvFor(10s);
    ASSERT_TRUE(total.has_value());
    const std::size_t window = 65535;
    EXPECT_GE(*total, window + std::size_t{32} * 1024);
    EXPECT_LE(*total, window + std::size_t{64} * 1024 + 4096);  // the floor, and what the writer gathers before a write
}

// The room a writer offers follows the client's window: the window and a floor, not the stream's whole send
// buffer, then none while the client takes nothing, some again once it grants more, and a wait for room is
// bounded by the write time-out. The head goes out before the first byte is asked for.
TEST_F(SessionTest, RoomFollowsTheClientsWindow) {
    base::Chan<std::size_t> offered(1);
    base::Chan<base::Error> waited(2);
    Start([=](http::ResponseWriter& w, http::Request&) mutable {
        // Fills what the stream takes until a wait for more times out.
        auto fill = [&w](std::size_t& total) {
            w.SetWriteTimeout(50ms);
            for (;;) {
                auto r = w.Room(true);
                if (r.err) {
                    return r.err;
                }
                total += w.Write(std::string(r.n, 'x')).n;
            }
        };
        std::size_t total = 0;
        base::Error first = fill(total);
        offered.Send(net::IsTimeout(first) ? total : 0);
        w.SetWriteTimeout(10s);
        auto r = w.Room(true);
        waited.Send(r.n > 0 ? r.err : base::Error::New("no room"));
        waited.Send(fill(total));
    });
    Handshake();
    peer_->Get(1, "/");
    ASSERT_TRUE(head(1));
    auto total = offered.RecvFor(10s);
    ASSERT_TRUE(total.has_value());
    EXPECT_GE(*total, std::size_t{65535});
    EXPECT_LT(*total, std::size_t{256} * 1024);
    peer_->WindowUpdate(0, 1 << 20);
    peer_->WindowUpdate(1, 1 << 20);
    auto again = waited.RecvFor(10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << again->Text();
    auto timedOut = waited.RecvFor(10s);
    ASSERT_TRUE(timedOut.has_value());
    EXPECT_TRUE(net::IsTimeout(*timedOut)) << timedOut->Text();
}

TEST_F(SessionTest, FlushAndTakeOver) {
    base::Chan<std::string> got(1);
    Start([=](http::ResponseWriter& w, http::Request&) mutable {
        ASSERT_TRUE(w.CanHijack() && w.CanFlush());
        auto conn = w.Hijack();
        ASSERT_TRUE(conn.ok());
        auto* sc = dynamic_cast<http::StreamConn*>(conn->get());
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->StreamID(), 1);
        w.GetHeader().Set("X-Accept", "yes");
        w.WriteHeader(200);
        EXPECT_FALSE(w.Flush());
        char buf[4];
        auto r = net::ReadFull(**conn, buf, 4);
        got.Send(std::string(buf, r.n));
        net::WriteAll(**conn, "pong");
        EXPECT_FALSE((*conn)->Close());
        EXPECT_TRUE((*conn)->Close());  // a second close reports it
        EXPECT_TRUE((*conn)->Write("x", 1).err);
    });
    Handshake();
    peer_->Headers(1, extendedConnect("websocket"), false);
    // The head arrives while the handler still waits for bytes.
    auto h = head(1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
    EXPECT_EQ(h->field("x-accept"), "yes");
    EXPECT_FALSE(h->endStream());
    peer_->RawData(1, "ping", false);
    auto g = got.RecvFor(10s);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, "ping");
    EXPECT_EQ(body(1), "pong");
    // We ended our side; the peer still sends, so the stream is reset.
    peer_->RawData(1, "late", false);
    auto rst = peer_->UntilType(NGHTTP2_RST_STREAM, 1);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->u32(0), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// A taken-over stream's reader can wait without a task: the notification comes for bytes, the read deadline,
// the end of the peer's side and a reset, and the read that follows gets what a blocking read would have got.
TEST_F(SessionTest, TakenOverStreamNotifiesReadability) {
    base::Chan<std::string> events(16);
    Start([=](http::ResponseWriter& w, http::Request&) mutable {
        auto hijacked = w.Hijack();
        ASSERT_TRUE(hijacked.ok());
        net::ConnPtr conn = *hijacked;
        w.WriteHeader(200);
        EXPECT_FALSE(w.Flush());
        char buf[16];
        // Waits for a notification and reads without waiting; a notification may be spurious.
        auto next = [&]() -> net::IoResult {
            for (int i = 0; i < 10; ++i) {
                base::Chan<int> ready(1);
                EXPECT_TRUE(conn->NotifyReadable([ready]() mutable { ready.TrySend(1); }));
                if (!ready.RecvFor(10s)) {
                    return {0, base::Error::New("no notification")};
                }
                net::IoResult r = conn->ReadWithin(buf, sizeof buf, 0ns);
                if (!base::Is(r.err, net::ErrWouldBlock)) {
                    return r;
                }
            }
            return {0, base::Error::New("only spurious notifications")};
        };
        EXPECT_TRUE(base::Is(conn->ReadWithin(buf, sizeof buf, 0ns).err, net::ErrWouldBlock));
        events.Send("waiting");
        net::IoResult r = next();
        events.Send(r.err ? r.err.Text() : std::string(buf, r.n));
        EXPECT_FALSE(conn->SetReadDeadline(net::DeadlineIn(30ms)));
        r = next();
        events.Send(net::IsTimeout(r.err) ? "timeout" : "no timeout: " + r.err.Text());
        EXPECT_FALSE(conn->SetReadDeadline(net::NoDeadline()));
        r = next();
        events.Send(net::IsEOF(r.err) ? "end" : "no end: " + r.err.Text());
    });
    Handshake();
    peer_->Headers(1, extendedConnect("connect-tcp"), false);
    ASSERT_EQ(events.RecvFor(10s), "waiting");
    peer_->RawData(1, "ping", false);
    EXPECT_EQ(events.RecvFor(10s), "ping");
    EXPECT_EQ(events.RecvFor(10s), "timeout");
    peer_->RawData(1, "", true);
    EXPECT_EQ(events.RecvFor(10s), "end");

    // A reset ends a wait too.
    peer_->Headers(3, extendedConnect("connect-tcp"), false);
    ASSERT_EQ(events.RecvFor(10s), "waiting");
    peer_->Rst(3, NGHTTP2_CANCEL);
    auto got = events.RecvFor(10s);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("reset"), std::string::npos) << *got;
}

// A handler that hands its stream on returns while the stream goes on; the stream keeps its place among the
// running ones until the function it was given runs, and ends then, after the writer's end function. Given
// before the handler returns, the function only lets the handler's return end the stream.
TEST_F(SessionTest, HandedOnStreamEndsWhenItsFinishRuns) {
    base::Chan<std::string> events(16);
    Start(
        [=](http::ResponseWriter& w, http::Request& r) mutable {
            if (r.method != "CONNECT") {
                events.Send("served " + r.url.Path());
                w.Write("ok");
                return;
            }
            auto hijacked = w.Hijack();
            ASSERT_TRUE(hijacked.ok());
            net::ConnPtr conn = *hijacked;
            auto* h2w = dynamic_cast<ResponseWriter*>(&w);
            ASSERT_NE(h2w, nullptr);
            h2w->AtEnd([=]() mutable { events.Send("at end " + std::to_string(h2w->StreamID())); });
            w.WriteHeader(200);
            EXPECT_FALSE(w.Flush());
            std::function<void()> finish = w.FinishLater();
            ASSERT_TRUE(finish);
            if (r.url.Path() == "/early") {
                finish();
                EXPECT_FALSE(net::WriteAll(*conn, "tail").err);
                events.Send("returned early");
                return;
            }
            base::Go([=]() mutable {
                char buf[4];
                auto got = net::ReadFull(*conn, buf, sizeof buf);
                EXPECT_FALSE(got.err);
                EXPECT_FALSE(net::WriteAll(*conn, "pong").err);
                EXPECT_FALSE(conn->CloseWrite());
                events.Send("finish");
                finish();
                finish();  // a second call does nothing
            });
            events.Send("returned");
        },
        {WithMaxRunningStreams(1)});
    Handshake();
    peer_->Headers(1, extendedConnect("x"), false);
    ASSERT_EQ(events.RecvFor(10s), "returned");
    auto h = head(1);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->endStream());
    // Over the cap of one running stream: served only once the handed-on stream has ended.
    peer_->Get(3, "/after");
    peer_->RawData(1, "ping", true);
    EXPECT_EQ(body(1), "pong");
    EXPECT_EQ(events.RecvFor(10s), "finish");
    EXPECT_EQ(events.RecvFor(10s), "at end 1");
    EXPECT_EQ(events.RecvFor(10s), "served /after");
    EXPECT_EQ(body(3), "ok");

    peer_->Headers(5, extendedConnect("x", "/early"), false);
    EXPECT_EQ(events.RecvFor(10s), "returned early");
    EXPECT_EQ(events.RecvFor(10s), "at end 5");
    EXPECT_EQ(body(5), "tail");
    // The count of running streams is right after both ways of ending: the next request is served.
    peer_->Get(7, "/next");
    EXPECT_EQ(events.RecvFor(10s), "served /next");
    EXPECT_EQ(body(7), "ok");
}

// The connection's end reaches a handed-on stream through its context, and the server returns once it ended.
TEST_F(SessionTest, ConnectionEndWaitsForHandedOnStreams) {
    base::Chan<std::string> events(4);
    Start([=](http::ResponseWriter& w, http::Request& r) mutable {
        ASSERT_TRUE(w.Hijack().ok());
        w.WriteHeader(200);
        EXPECT_FALSE(w.Flush());
        std::function<void()> finish = w.FinishLater();
        ASSERT_TRUE(finish);
        (void)r.ctx.AfterFunc([=]() mutable {
            events.Send("context ended");
            finish();
        });
        events.Send("returned");
    });
    Handshake();
    peer_->Headers(1, extendedConnect("x"), false);
    ASSERT_EQ(events.RecvFor(10s), "returned");
    ASSERT_TRUE(head(1));
    client_->Close();
    EXPECT_EQ(events.RecvFor(10s), "context ended");
    EXPECT_TRUE(served_.RecvFor(10s).has_value()) << "ServeConn did not return";
    client_.reset();
}

TEST_F(SessionTest, WriteBeforeHeadStillSendsHeadFirst) {
    Start([=](http::ResponseWriter& w, http::Request&) mutable {
        auto conn = w.Hijack();
        ASSERT_TRUE(conn.ok());
        net::WriteAll(**conn, "early");
        w.WriteHeader(201);  // too late: the head went out with 200
        (*conn)->Close();
    });
    Handshake();
    peer_->Get(1, "/");
    auto f = peer_->Until([](const FramePeer::Frame& fr) { return fr.id == 1; });
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, NGHTTP2_HEADERS);
    EXPECT_EQ(f->field(":status"), "200");
    EXPECT_EQ(body(1), "early");
}

TEST_F(SessionTest, StalledStreamDoesNotHoldConnectionCredit) {
    base::Chan<std::size_t> sunk(1);
    base::Chan<int> release(1);
    Start([=](http::ResponseWriter& w, http::Request& r) mutable {
        if (r.url.Path() == "/hold") {
            release.RecvFor(20s);  // never reads
            return;
        }
        sunk.Send(readAll(*r.body).size());
        w.WriteHeader(200);
    });
    Handshake();
    peer_->Headers(1, post("/hold"), false);
    ASSERT_TRUE(peer_->SendData(1, 1048576, false));  // the whole stream window
    peer_->Headers(3, post("/sink"), false);
    ASSERT_TRUE(peer_->SendData(3, std::size_t{3} * 1048576, true));
    auto n = sunk.RecvFor(10s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u * 1048576u);
    release.Send(1);
}

TEST_F(SessionTest, CreditOfUnreadDataIsNotLost) {
    base::Chan<std::size_t> sunk(1);
    base::Chan<int> release(1);
    Start(
        [=](http::ResponseWriter& w, http::Request& r) mutable {
            if (r.url.Path() == "/drop") {
                release.RecvFor(20s);
                return;  // returns with 900 KiB unread
            }
            sunk.Send(readAll(*r.body).size());
            w.WriteHeader(200);
        },
        {WithConnectionBufferBudget(std::size_t{64} * 1024)});
    Handshake();
    peer_->Headers(1, post("/drop"), false);
    ASSERT_TRUE(peer_->SendData(1, std::size_t{900} * 1024, false));
    release.Send(1);
    ASSERT_TRUE(peer_->UntilType(NGHTTP2_RST_STREAM, 1));
    peer_->Headers(3, post("/sink"), false);
    ASSERT_TRUE(peer_->SendData(3, std::size_t{2} * 1048576, true));
    auto n = sunk.RecvFor(10s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(head(3));
    // Everything sent was either credited back or sits below half a window (nghttp2's update threshold).
    EXPECT_GT(peer_->connWindow(), 1048576 / 2);
}

TEST(ValidatorTest, AcceptsWhatTheTunnelSends) {
    RequestValidator v(true, 1048896);
    for (auto [n, val] : std::vector<std::pair<std::string, std::string>>{{":method", "CONNECT"},
                                                                          {":scheme", "https"},
                                                                          {":authority", "a:1"},
                                                                          {":path", "/p"},
                                                                          {":protocol", "websocket"},
                                                                          {"connection", "Upgrade"},
                                                                          {"upgrade", "websocket"},
                                                                          {"content-length", "3"}}) {
        ASSERT_TRUE(v.OnField(n, val)) << n << ": " << v.Reason();
    }
    ASSERT_TRUE(v.OnHeadEnd(false)) << v.Reason();
    EXPECT_TRUE(v.OnData(3));
    EXPECT_TRUE(v.OnEndStream());
    EXPECT_EQ(v.ContentLength(), 3);
    EXPECT_EQ(v.Protocol(), "websocket");

    RequestValidator off(false, 1048896);
    EXPECT_FALSE(off.OnField(":protocol", "websocket"));
}

}  // namespace
}  // namespace kelvane::http2
