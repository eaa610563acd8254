#include "net/http2/client.h"

#include <nghttp2/nghttp2.h>

#include "base/ascii.h"
#include "base/task.h"
#include "net/errors.h"

namespace kelvane::http2 {

namespace {}  // namespace

SessionConfig ClientConfig() {
    SessionConfig cfg;
    cfg.extendedConnect = false;
    return cfg;
}

base::Result<ClientResponse> ClientStream::Response(net::Deadline deadline) {
    base::Error e = st_->session.WaitResponse(st_, deadline);
    if (e) {
        return e;
    }
    ClientResponse r;
    st_->session.WithLock([&] {
        r.status = st_->status;
        for (const auto& [n, v] : st_->respFields) {
            r.header.Add(http::CanonicalHeaderKey(n), v);
        }
    });
    return r;
}

net::IoResult ClientStream::Read(char* buf, std::size_t len) { return st_->session.ReadStream(st_, buf, len); }

net::IoResult ClientStream::Write(const char* buf, std::size_t len) { return st_->session.WriteStream(st_, buf, len); }

base::Error ClientStream::CloseWrite() {
    st_->session.EndLocal(st_);
    return {};
}

base::Error ClientStream::Reset(std::uint32_t code) { return st_->session.ResetStream(st_, code); }

base::Error ClientStream::Close() {
    bool ended = st_->session.WithLock([&] { return st_->closed || (st_->remoteEnded() && st_->localEnd()); });
    if (ended) {
        return {};
    }
    st_->session.EndLocal(st_);
    return Reset(NGHTTP2_CANCEL);
}

base::Error ClientStream::SetDeadline(net::Deadline t) {
    st_->session.SetDeadlines(st_, true, true, t);
    return {};
}
base::Error ClientStream::SetReadDeadline(net::Deadline t) {
    st_->session.SetDeadlines(st_, true, false, t);
    return {};
}
base::Error ClientStream::SetWriteDeadline(net::Deadline t) {
    st_->session.SetDeadlines(st_, false, true, t);
    return {};
}

ClientConn::ClientConn(net::ConnPtr conn, SessionConfig cfg)
    : conn_(std::move(conn)), session_(std::make_unique<Session>(Role::Client, std::move(cfg), nullptr)) {}

std::shared_ptr<ClientConn> ClientConn::New(net::ConnPtr conn, SessionConfig cfg) {
    auto c = std::make_shared<ClientConn>(std::move(conn), std::move(cfg));
    base::Go([c] {
        base::Error e = c->session_->Run(c->conn_);
        {
            std::lock_guard lock(c->mu_);
            c->err_ = e;
        }
        c->done_.Close();
    });
    return c;
}

ClientConn::~ClientConn() = default;

base::Result<ClientStreamPtr> ClientConn::Open(const ClientRequest& req) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", req.scheme);
    if (!req.authority.empty()) {
        fields.emplace_back(":authority", req.authority);
    }
    fields.emplace_back(":path", req.path);
    if (!req.protocol.empty()) {
        fields.emplace_back(":protocol", req.protocol);
    }
    for (const auto& [key, values] : req.header) {
        for (const auto& v : values) {
            fields.emplace_back(base::ToLowerAscii(key), v);
        }
    }
    auto st = session_->SubmitRequest(fields, req.endStream);
    if (!st.ok()) {
        return st.error();
    }
    return std::make_shared<ClientStream>(shared_from_this(), std::move(st).value());
}

base::Error ClientConn::Ping(std::chrono::nanoseconds timeout) { return session_->Ping(timeout); }

void ClientConn::Shutdown() { session_->Shutdown(); }

base::Error ClientConn::Close() {
    conn_->Close();
    done_.Recv();
    return Err();
}

bool ClientConn::WaitDone(std::chrono::nanoseconds d) {
    bool timedOut = false;
    done_.RecvFor(d, &timedOut);
    return !timedOut;
}

bool ClientConn::Done() const { return done_.IsClosed(); }

base::Error ClientConn::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

}  // namespace kelvane::http2
