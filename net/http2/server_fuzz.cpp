// Arbitrary bytes after the client preface, into the server session and its request validator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/errors.h"
#include "net/http/grammar.h"
#include "net/http2/server.h"
#include "net/http2/session.h"

namespace {

using namespace kelvane;

class sinkHandler : public http::Handler {
  public:
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        // No handler sees a request that could not go on to a target unchanged.
        if (!http::IsToken(r.method) || !http::ValidRequestTarget(r.requestURI) || http::HasDotSegment(r.requestURI)) {
            __builtin_trap();
        }
        for (const auto& [name, values] : r.header) {
            for (const auto& v : values) {
                if (!http::ValidFieldValue(v)) {
                    __builtin_trap();
                }
            }
        }
        char buf[256];
        // The session fails once the input is consumed, so this read ends.
        auto res = r.body->Read(buf, sizeof buf);
        w.GetHeader().Set("X-Got", std::to_string(res.n));
        w.Write("ok", 2);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http2::SessionConfig cfg = http2::ServerConfig({http2::WithErrorLog([](const std::string&) {})});
    auto handler = std::make_shared<sinkHandler>();
    {
        static const std::string remote = "fuzz";
        http2::Session session(http2::Role::Server, cfg, [handler](const http2::StreamPtr& st) {
            return http2::ServeStream(st, *handler, remote);
        });
        static const char magic[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        std::vector<char> out;
        if (!session.Receive(reinterpret_cast<const std::uint8_t*>(magic), sizeof magic - 1)) {
            // Feed in two pieces so that frames split across reads are exercised too.
            std::size_t half = size / 2;
            if (!session.Receive(data, half)) {
                session.Produce(out, 1 << 20);
                session.Receive(data + half, size - half);
            }
        }
        out.clear();
        session.Produce(out, 1 << 20);
        session.Fail({});
    }
    return 0;
}
