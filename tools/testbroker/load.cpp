#include "tools/testbroker/load.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/sprintf.h"
#include "base/task.h"
#include "net/errors.h"

namespace kelvane::testbroker {

namespace {

// One request to the end of its answer; the body's length, or the failure.
struct oneAnswer {
    int status = 0;
    std::uint64_t bytes = 0;
    base::Error err;
};

oneAnswer get(http2::ClientConn& tunnel, const http2::ClientRequest& req, std::vector<char>& buf) {
    oneAnswer a;
    auto st = tunnel.Open(req);
    if (!st.ok()) {
        a.err = st.error();
        return a;
    }
    auto res = (*st)->Response(net::DeadlineIn(std::chrono::seconds(60)));
    if (!res.ok()) {
        a.err = res.error();
        (*st)->Close();
        return a;
    }
    a.status = res->status;
    (*st)->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(120)));
    for (;;) {
        auto r = (*st)->Read(buf.data(), buf.size());
        a.bytes += r.n;
        if (r.err) {
            if (!net::IsEOF(r.err)) {
                a.err = r.err;
            }
            break;
        }
    }
    (*st)->Close();
    return a;
}

}  // namespace

LoadResult RunLoad(http2::ClientConn& tunnel, const LoadConfig& cfg) {
    http2::ClientRequest req;
    req.method = "GET";
    req.authority = cfg.authority;
    req.path = cfg.path;
    req.endStream = true;
    if (!cfg.token.empty()) {
        req.header.Set("Authorization", "Bearer " + cfg.token);
    }

    std::atomic<int> next{0};
    std::mutex mu;
    LoadResult result;
    auto start = std::chrono::steady_clock::now();
    base::WaitGroup workers;
    for (int w = 0; w < cfg.streams; ++w) {
        base::Go(workers, [&] {
            std::vector<char> buf(std::size_t{64} * 1024);
            LoadResult mine;
            while (next.fetch_add(1) < cfg.requests) {
                oneAnswer a = get(tunnel, req, buf);
                if (a.err || a.status != 200) {
                    ++mine.errors;
                    if (mine.firstError.empty()) {
                        mine.firstError = a.err ? a.err.Text() : base::Sprintf("status %d", a.status);
                    }
                } else {
                    ++mine.requests;
                    mine.bytes += a.bytes;
                }
                ++mine.statuses[a.status];
            }
            std::lock_guard lock(mu);
            result.requests += mine.requests;
            result.errors += mine.errors;
            result.bytes += mine.bytes;
            for (auto [status, n] : mine.statuses) {
                result.statuses[status] += n;
            }
            if (result.firstError.empty()) {
                result.firstError = mine.firstError;
            }
        });
    }
    workers.Wait();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

std::string LoadLine(const LoadResult& r) {
    std::string line = base::Sprintf("load requests=%d errors=%d seconds=%.3f rps=%.0f bytes_per_sec=%.0f", r.requests,
                                     r.errors, r.seconds, r.RequestsPerSecond(), r.BytesPerSecond());
    if (!r.firstError.empty()) {
        line += " first_error=" + r.firstError;
    }
    return line;
}

}  // namespace kelvane::testbroker
