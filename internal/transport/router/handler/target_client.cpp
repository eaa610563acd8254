#include <algorithm>

#include "internal/transport/router/handler/default_handler.h"
#include "internal/transport/utils/utils.h"
#include "net/http1/client.h"

namespace kelvane::handler {

namespace {

class pooledTargetClient : public TargetClient {
  public:
    pooledTargetClient(http1::ClientPtr client, std::string scheme)
        : client_(std::move(client)), scheme_(std::move(scheme)) {}

    // The client's pool serves waiting callers in arrival order, one wake-up per freed connection.
    base::Result<TargetResponse> Do(const TargetRequest& req, std::chrono::nanoseconds timeout) override {
        return DoReserved(req, timeout, http1::Client::Reservation());
    }
    bool MustWait() override { return client_->MustWait(); }
    std::optional<http1::Client::Reservation> Reserve(const TargetRequest& req,
                                                      std::function<void(http1::Client::Reservation)> fn) override {
        return client_->Reserve(req, std::move(fn));
    }
    base::Result<TargetResponse> DoReserved(const TargetRequest& req, std::chrono::nanoseconds timeout,
                                            http1::Client::Reservation reserved) override {
        // The request is the HTTP/1.1 request already (a held body in bodyBuffer, sent with the head in one
        // write): nothing is copied per attempt.
        auto res = client_->Do(req, timeout, std::move(reserved));
        if (!res.ok()) {
            return res.error();
        }
        std::shared_ptr<http1::ClientResponse> answer = std::move(*res);
        TargetResponse tr;
        tr.status = answer->status;
        tr.header = std::move(answer->header);
        tr.contentLength = answer->contentLength;
        tr.body = answer;
        // A plain pointer fits the function without an allocation; the answer lives as long as tr.body.
        tr.markForClose = [b = answer.get()] { b->MarkForClose(); };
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
        // The client runs TLS itself over what the dialer returns, so the dialer never gets a configuration. The
        // exchange's answer-head deadline is earlier than the dialer's silence limit, so it wins on the dialer's
        // connection.
        http1::WithDial([dialer](const base::Context& ctx, const std::string& address) -> base::Result<net::ConnPtr> {
            if (base::Error err = ctx.Err(); err) {
                return err;  // the request is gone: no connection is made for it
            }
            auto c = dialer->DialTCP(address, nullptr);
            if (!c.ok()) {
                return c.error();
            }
            return c;
        }),
    });
    return std::make_shared<pooledTargetClient>(std::move(client), tls ? "https" : "http");
}

}  // namespace kelvane::handler
