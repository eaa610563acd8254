#include <algorithm>
#include <atomic>

#include "internal/transport/router/handler/default_handler.h"
#include "internal/transport/utils/utils.h"
#include "net/http1/client.h"
#include "net/wrapped_conn.h"

namespace kelvane::handler {

namespace {

// The dialer's connections move their deadline to now + 60 s before every read, which would override the
// answer-head deadline the client sets for the exchange time-out. While a read deadline is set, reads go to
// the connection underneath with that deadline (shorter than the silence limit); otherwise they pass through.
class exchangeConn : public net::WrappedConn {
  public:
    explicit exchangeConn(net::ConnPtr outer) : WrappedConn(std::move(outer)) {
        auto* tc = dynamic_cast<connection::timeoutConn*>(Inner().get());
        underneath_ = tc != nullptr ? tc->Inner() : Inner();
    }
    net::IoResult Read(char* buf, std::size_t len) override {
        net::Deadline d = readDeadline_.load();
        if (d == net::NoDeadline()) {
            return Inner()->Read(buf, len);
        }
        if (auto err = underneath_->SetReadDeadline(d); err) {
            return {0, err};
        }
        return underneath_->Read(buf, len);
    }
    base::Error SetDeadline(net::Deadline t) override {
        readDeadline_.store(t);
        return Inner()->SetDeadline(t);
    }
    base::Error SetReadDeadline(net::Deadline t) override {
        readDeadline_.store(t);
        return Inner()->SetReadDeadline(t);
    }

  private:
    // The dialer's connection when it is a timeoutConn, else the wrapped one itself.
    net::ConnPtr underneath_;
    std::atomic<net::Deadline> readDeadline_{net::NoDeadline()};
};

class pooledTargetClient : public TargetClient {
  public:
    pooledTargetClient(http1::ClientPtr client, std::string scheme)
        : client_(std::move(client)), scheme_(std::move(scheme)) {}

    // The client's pool serves waiting callers in arrival order, one wake-up per freed connection.
    base::Result<TargetResponse> Do(const TargetRequest& req, std::chrono::nanoseconds timeout) override {
        http1::ClientRequest out;
        out.method = req.method;
        out.target = req.target.empty() ? "/" : req.target;
        out.host = req.host;
        out.header = req.header;
        out.ctx = req.ctx;
        if (req.bufferedBody && !req.bufferedBody->empty()) {
            // Sent with the head in one write, and ready before a connection is taken.
            out.bodyBuffer = *req.bufferedBody;
        } else {
            out.bodyReader = req.body;
            out.contentLength = req.body ? req.contentLength : 0;
        }
        auto res = client_->Do(out, timeout);
        if (!res.ok()) {
            return res.error();
        }
        std::shared_ptr<http1::ClientResponse> answer = std::move(*res);
        TargetResponse tr;
        tr.status = answer->status;
        tr.header = std::move(answer->header);
        tr.contentLength = answer->contentLength;
        tr.body = answer;
        tr.markForClose = [weak = std::weak_ptr<http1::ClientResponse>(answer)] {
            if (auto b = weak.lock()) {
                b->MarkForClose();
            }
        };
        return tr;
    }
    [[nodiscard]] std::string Scheme() const override { return scheme_; }
    [[nodiscard]] std::string Address() const override { return client_->Address(); }
    [[nodiscard]] std::string UserAgent() const override { return http1::kUserAgent; }

  private:
    http1::ClientPtr client_;
    std::string scheme_;
};

}  // namespace

bool isConnectionClosedError(const base::Error& err) { return base::Is(err, http1::ErrConnectionClosed); }

TargetClientPtr NewTargetClient(const connection::DialerPtr& dialer, const base::Url& url,
                                const TargetClientSettings& settings) {
    bool tls = url.Scheme() == "https";
    auto client = http1::Client::New({
        [address = utils::HostNameWithPort(url)](http1::ClientSettings& s) { s.address = address; },
        http1::WithTLS(tls, url.Hostname()),
        http1::WithMaxConns(static_cast<std::size_t>(settings.maxConnections)),
        http1::WithPoolWait(settings.poolWait),
        http1::WithIdleTimeout(settings.idleTimeout),
        // The client runs TLS itself over what the dialer returns, so the dialer never gets a configuration.
        http1::WithDial([dialer](const base::Context& ctx, const std::string& address) -> base::Result<net::ConnPtr> {
            if (base::Error err = ctx.Err(); err) {
                return err;  // the request is gone: no connection is made for it
            }
            auto c = dialer->DialTCP(address, nullptr);
            if (!c.ok()) {
                return c.error();
            }
            return net::ConnPtr(std::make_shared<exchangeConn>(*c));
        }),
    });
    return std::make_shared<pooledTargetClient>(std::move(client), tls ? "https" : "http");
}

}  // namespace kelvane::handler
