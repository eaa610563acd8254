#include "internal/jwt/keyset_cache.h"

#include "base/select.h"
#include "base/sprintf.h"
#include "internal/jwt/jwt.h"
#include "internal/jwt/log.h"
#include "net/http1/fetch.h"

namespace kelvane::jwt {

namespace {

struct fetchOp {
    base::Chan<base::Unit> done{0};  // closed when the fetch has ended
    base::Result<std::shared_ptr<const JwkSet>> result = base::Error::New("key set fetch did not finish");
};

struct entry {
    base::Duration minRefresh{};
    std::shared_ptr<const JwkSet> set;
    base::Time fetchedAt;
    std::shared_ptr<fetchOp> inflight;
};

}  // namespace

struct jwksCache::state {
    base::ClockPtr clock;
    KeySetFetcher fetch;
    std::mutex mu;
    std::map<std::string, std::shared_ptr<entry>> entries;

    // Under mu. The fetch runs on its own task and stores what it brings in e (an entry dropped from the map
    // meanwhile just goes away with it); a failure keeps the set e had.
    std::shared_ptr<fetchOp> startFetch(const std::shared_ptr<state>& self, const std::string& url,
                                        const std::shared_ptr<entry>& e) {
        auto op = std::make_shared<fetchOp>();
        e->inflight = op;
        base::Go([self, url, e, op] {
            auto got = self->fetch(url);
            {
                std::lock_guard lock(self->mu);
                if (got.ok()) {
                    auto set = std::make_shared<const JwkSet>(std::move(got).value());
                    e->set = set;
                    e->fetchedAt = self->clock->Now();
                    op->result = std::shared_ptr<const JwkSet>(set);
                } else {
                    op->result = got.error();
                }
                e->inflight.reset();
            }
            op->done.Close();
        });
        return op;
    }
};

jwksCache::jwksCache(base::Context life, base::ClockPtr clock, base::Duration refreshWindow, KeySetFetcher fetch)
    : life_(std::move(life)), refreshWindow_(refreshWindow), st_(std::make_shared<state>()) {
    st_->clock = std::move(clock);
    st_->fetch = std::move(fetch);
    ticker_ = st_->clock->NewTicker(refreshWindow_);
    base::Go(wg_, [this] { refreshLoop(); });
}

jwksCache::~jwksCache() { Stop(); }

void jwksCache::refreshLoop() {
    for (bool running = true; running;) {
        base::Select()
            .Recv(ticker_->C(),
                  [this](std::optional<base::Time>) {
                      const auto now = st_->clock->Now().point();
                      std::lock_guard lock(st_->mu);
                      for (auto& [url, e] : st_->entries) {
                          if (e->set && !e->inflight && now - e->fetchedAt.point() >= e->minRefresh) {
                              st_->startFetch(st_, url, e);
                          }
                      }
                  })
            .Recv(stop_, [&](std::optional<base::Unit>) { running = false; })
            .Done(life_, [&] { running = false; })
            .Wait();
    }
    ticker_->Stop();
}

base::Error jwksCache::Register(const std::string& url, base::Duration minRefresh) {
    std::lock_guard lock(st_->mu);
    auto& e = st_->entries[url];
    if (!e) {
        e = std::make_shared<entry>();
    }
    e->minRefresh = minRefresh;
    return {};
}

bool jwksCache::IsRegistered(const std::string& url) const {
    std::lock_guard lock(st_->mu);
    return st_->entries.contains(url);
}

base::Error jwksCache::Unregister(const std::string& url) {
    std::lock_guard lock(st_->mu);
    if (st_->entries.erase(url) == 0) {
        return base::Error::New(base::Sprintf("url %s is not registered", url));
    }
    return {};
}

std::shared_ptr<const JwkSet> jwksCache::Cached(const std::string& url) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->entries.find(url);
    return it == st_->entries.end() ? nullptr : it->second->set;
}

base::Result<std::shared_ptr<const JwkSet>> jwksCache::Get(const base::Context& ctx, const std::string& url) {
    std::shared_ptr<fetchOp> op;
    {
        std::lock_guard lock(st_->mu);
        auto it = st_->entries.find(url);
        if (it == st_->entries.end()) {
            return base::Error::New(base::Sprintf("url %s is not registered", url));
        }
        if (it->second->set) {
            return std::shared_ptr<const JwkSet>(it->second->set);
        }
        op = it->second->inflight ? it->second->inflight : st_->startFetch(st_, url, it->second);
    }
    base::Error err;
    base::Select().Recv(op->done, [](std::optional<base::Unit>) {}).Done(ctx, [&] { err = ctx.Err(); }).Wait();
    if (err) {
        return err;
    }
    std::lock_guard lock(st_->mu);
    return op->result;
}

void jwksCache::Stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    stop_.Close();
    wg_.Wait();
}

KeySetFetcher NewKeySetFetcher(base::Duration timeout, std::vector<net::X509Ptr> trustedRoots, std::size_t bodyLimit,
                               base::Context life) {
    return [timeout, roots = std::move(trustedRoots), bodyLimit,
            life = std::move(life)](const std::string& url) -> base::Result<JwkSet> {
        auto u = base::Url::Parse(url);
        if (!u.ok()) {
            return u.error();
        }
        if (u->Scheme() != "https") {
            return errInvalidURI;
        }
        http1::FetchOptions opts;
        opts.timeout = timeout;
        opts.extraRoots = roots;
        opts.bodyLimit = bodyLimit;
        opts.ctx = life;
        http::Header h;
        h.Set("Accept", "application/json");
        auto resp = http1::DefaultTransport().Fetch("GET", *u, h, "", opts);
        if (!resp.ok()) {
            return resp.error();
        }
        if (resp->status != 200) {
            return base::Error::New(base::Sprintf("key set answer status %d", resp->status));
        }
        return ParseJwkSet(resp->body);
    };
}

}  // namespace kelvane::jwt
