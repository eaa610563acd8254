// Discovery and key-set fetches through a web proxy that takes the CONNECT request and never answers: the
// fetch's own time-out bounds the whole exchange, the proxy's longer CONNECT wait included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/chan.h"
#include "base/task.h"
#include "internal/jwt/keyset_cache.h"
#include "internal/oidc/oidc.h"
#include "internal/proxy/testing/peers.h"
#include "net/errors.h"

namespace kelvane::oidc {
namespace {

using namespace std::chrono_literals;

TEST(DiscoveryProxyTest, SilentProxyIsBoundedByTheFetchTimeout) {
    base::Chan<base::Unit> gotConnect(16);
    proxytest::Server silent([gotConnect](const net::ConnPtr& c) mutable {
        if (!proxytest::ReadRequestHead(*c).empty()) {
            gotConnect.TrySend({});
        }
        char b = 0;
        while (!c->Read(&b, 1).err) {
        }
    });
    // Read once, at the proxy layer's first use below.
    ::setenv("https_proxy", ("http://" + silent.Address()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto rc = NewRealmConfig({WithTimeout(300ms)});
    // The first discovery switches the process's fetches to the proxy, so it runs first.
    struct Case {
        const char* name;
        std::function<base::Error()> fetch;
    } cases[] = {
        {"discovery", [&] { return rc->Get("https://127.0.0.1:9/realm").error(); }},
        {"key set",
         [] { return jwt::NewKeySetFetcher(300ms, {}, 1 << 20)("https://127.0.0.1:9/realm/certs").error(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Chan<base::Error> done(1);
        base::Go([done, f = c.fetch]() mutable { done.Send(f()); });
        // The proxy's own CONNECT wait is 30 s; the fetch ends at its 300 ms.
        bool timedOut = false;
        auto err = done.RecvFor(15s, &timedOut);
        EXPECT_FALSE(timedOut) << "the fetch outlived its time-out";
        if (timedOut) {
            err = done.Recv();
        }
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(net::IsTimeout(*err)) << err->Text();
        EXPECT_TRUE(gotConnect.RecvFor(5s).has_value()) << "the fetch did not go through the proxy";
    }
    silent.Stop();
}

}  // namespace
}  // namespace kelvane::oidc
