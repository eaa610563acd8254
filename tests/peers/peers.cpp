#include "tests/peers/peers.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/testing/wait.h"
#include "net/errors.h"

namespace kelvane::peers {

namespace {

// The value of a header line in head, matched without regard to case; empty if absent.
std::string headerValue(const std::string& head, const std::string& name) {
    std::string l = base::ToLowerAscii(head);
    std::string needle = "\r\n" + base::ToLowerAscii(name) + ":";
    auto at = l.find(needle);
    if (at == std::string::npos) {
        return {};
    }
    auto start = at + needle.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') {
        v.erase(v.begin());
    }
    while (!v.empty() && v.back() == ' ') {
        v.pop_back();
    }
    return v;
}

}  // namespace

std::string ReadHead(net::Reader& r) {
    std::string out;
    char c;
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
        auto res = r.Read(&c, 1);
        if (res.err) {
            return {};
        }
        out.push_back(c);
    }
    return out;
}

LoopbackServer::LoopbackServer(net::TcpListenerPtr l)
    : listener_(std::move(l)), address_(listener_->Address().address) {}

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(ServeFn serve) {
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l.ok()) {
        return l.error();
    }
    auto s = std::make_unique<LoopbackServer>(*l);
    LoopbackServer* self = s.get();
    base::Go(self->wg_, [self, serve = std::move(serve)] { self->acceptLoop(serve); });
    return s;
}

int LoopbackServer::Port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }

void LoopbackServer::acceptLoop(const ServeFn& serve) {
    int index = 0;
    while (true) {
        auto c = listener_->Accept();
        if (!c.ok()) {
            return;
        }
        net::ConnPtr conn = *c;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                (void)conn->Close();
                return;
            }
            conns_.push_back(conn);
        }
        ++accepted_;
        int i = index++;
        base::Go(wg_, [this, conn, i, serve] {
            serve(conn, i);
            (void)conn->Close();
            ++finished_;
        });
    }
}

bool LoopbackServer::WaitFinished(int n, std::chrono::milliseconds timeout) const {
    return testing::WaitUntil([&] { return finished_.load() >= n; }, timeout);
}

void LoopbackServer::Close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        for (auto& c : conns_) {
            (void)c->Close();
        }
    }
    (void)listener_->Close();
    wg_.Wait();
}

LoopbackServer::~LoopbackServer() { Close(); }

base::Result<std::unique_ptr<LoopbackServer>> StartTcpEcho() {
    return LoopbackServer::Start([](const net::ConnPtr& c, int) {
        std::vector<char> buf(std::size_t{128} * 1024);
        while (true) {
            auto r = c->Read(buf.data(), buf.size());
            if (r.n > 0 && net::WriteAll(*c, buf.data(), r.n).err) {
                return;
            }
            if (r.err) {
                return;
            }
        }
    });
}

std::string WebSocketAccept(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Error WriteFrame(net::Writer& w, const Frame& f, bool mask) {
    std::string out;
    out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.opcode & 0x0f)));
    std::uint64_t n = f.payload.size();
    unsigned char maskBit = mask ? 0x80 : 0;
    if (n < 126) {
        out.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i) {
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        }
    }
    if (mask) {
        unsigned char key[4];
        (void)base::RandomBytes(key, 4);
        out.append(reinterpret_cast<char*>(key), 4);
        std::string p = f.payload;
        for (std::size_t i = 0; i < p.size(); ++i) {
            p[i] = static_cast<char>(p[i] ^ key[i % 4]);
        }
        out += p;
    } else {
        out += f.payload;
    }
    return net::WriteAll(w, out.data(), out.size()).err;
}

base::Result<Frame> ReadFrame(net::Reader& r) {
    unsigned char h[2];
    if (auto res = net::ReadFull(r, reinterpret_cast<char*>(h), 2); res.err) {
        return res.err;
    }
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    bool masked = (h[1] & 0x80) != 0;
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
        unsigned char ext[8];
        std::size_t len = n == 126 ? 2 : 8;
        if (auto res = net::ReadFull(r, reinterpret_cast<char*>(ext), len); res.err) {
            return res.err;
        }
        n = 0;
        for (std::size_t i = 0; i < len; ++i) {
            n = (n << 8) | ext[i];
        }
    }
    if (n > (64U << 20)) {
        return base::Error::New("websocket frame too large");
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
        if (auto res = net::ReadFull(r, reinterpret_cast<char*>(key), 4); res.err) {
            return res.err;
        }
    }
    f.payload.resize(n);
    if (n > 0) {
        if (auto res = net::ReadFull(r, f.payload.data(), n); res.err) {
            return res.err;
        }
    }
    if (masked) {
        for (std::size_t i = 0; i < n; ++i) {
            f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        }
    }
    return f;
}

base::Result<std::unique_ptr<WebSocketEcho>> WebSocketEcho::Start() {
    auto ws = std::make_unique<WebSocketEcho>();
    WebSocketEcho* self = ws.get();
    auto s = LoopbackServer::Start([self](const net::ConnPtr& c, int) {
        std::string head = ReadHead(*c);
        if (head.empty()) {
            return;
        }
        {
            std::lock_guard lock(self->mu_);
            self->heads_.push_back(head);
        }
        std::string key = headerValue(head, "Sec-WebSocket-Key");
        if (key.empty() || base::ToLowerAscii(headerValue(head, "Upgrade")).find("websocket") == std::string::npos) {
            (void)net::WriteAll(*c, std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
            return;
        }
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            WebSocketAccept(key) + "\r\n\r\n";
        if (net::WriteAll(*c, answer).err) {
            return;
        }
        while (true) {
            auto f = ReadFrame(*c);
            if (!f.ok()) {
                return;
            }
            Frame out = *f;
            if (f->opcode == 9) {
                out.opcode = 10;
            } else if (f->opcode == 10) {
                continue;
            }
            if (WriteFrame(*c, out, false)) {
                return;
            }
            if (f->opcode == 8) {
                return;
            }
        }
    });
    if (!s.ok()) {
        return s.error();
    }
    ws->server_ = std::move(*s);
    return ws;
}

std::vector<std::string> WebSocketEcho::Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
}

std::string OkResponse(const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

base::Result<std::unique_ptr<ScriptedHttp>> ScriptedHttp::Start(Script script) {
    auto sh = std::make_unique<ScriptedHttp>();
    ScriptedHttp* self = sh.get();
    auto s = LoopbackServer::Start([self, script = std::move(script)](const net::ConnPtr& c, int index) {
        for (int n = 0;; ++n) {
            SeenRequest req;
            req.head = ReadHead(*c);
            if (req.head.empty()) {
                return;
            }
            req.connection = index;
            req.indexOnConnection = n;
            std::string cl = headerValue(req.head, "Content-Length");
            if (!cl.empty()) {
                req.body.resize(std::stoull(cl));
                if (!req.body.empty() && net::ReadFull(*c, req.body.data(), req.body.size()).err) {
                    return;
                }
            }
            Action a = script(req);
            {
                std::lock_guard lock(self->mu_);
                self->seen_.push_back(req);
            }
            if (a.kind == Action::Close) {
                return;
            }
            if (a.kind == Action::Silent) {
                char b;
                while (!c->Read(&b, 1).err) {
                }
                return;
            }
            if (net::WriteAll(*c, a.response).err) {
                return;
            }
        }
    });
    if (!s.ok()) {
        return s.error();
    }
    sh->server_ = std::move(*s);
    return sh;
}

std::vector<SeenRequest> ScriptedHttp::Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

}  // namespace kelvane::peers
