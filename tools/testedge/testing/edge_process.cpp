#include "tools/testedge/testing/edge_process.h"

#include <poll.h>
#include <unistd.h>

#include "base/json.h"
#include "base/sprintf.h"
#include "base/testing/process.h"
#include "net/tcp_conn.h"

namespace kelvane::edgetest {

namespace {

constexpr std::size_t kMaxAnswer = 256u << 20;
constexpr auto kCommandTime = std::chrono::seconds(60);

// Reads the first line of fd within timeout; empty when the process ended or stayed silent.
std::string readReadyLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (line.size() < 4096) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char c = 0;
        if (::read(fd, &c, 1) != 1) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
    return {};
}

std::string field(const std::string& line, const std::string& name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return {};
    }
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) == std::string::npos ? std::string::npos : line.find(' ', at) - at);
}

}  // namespace

base::Result<std::vector<Received>> ParseReceived(const std::string& json) {
    auto v = base::json::Value::Parse(json);
    if (!v.ok()) {
        return v.error();
    }
    std::vector<Received> out;
    for (const auto& e : v->Root().Elements()) {
        auto t = e.Find("topic");
        auto p = e.Find("payload");
        if (!t || !p) {
            return base::Error::New("received: an entry without topic or payload");
        }
        out.push_back({t->String(), p->String()});
    }
    return out;
}

base::Result<std::unique_ptr<TestEdgeProcess>> TestEdgeProcess::Start(const std::string& mqttAddress,
                                                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELVANE_TESTEDGE_BINARY, "--mqtt", mqttAddress};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe(fds) != 0) {
        return base::Error::New("testedge: pipe failed");
    }
    pid_t pid = testing::StartProcess(argv, fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return base::Error::New("testedge: fork failed");
    }
    ::close(fds[1]);
    std::unique_ptr<TestEdgeProcess> p(new TestEdgeProcess());
    p->pid_ = pid;
    std::string ready = readReadyLine(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
    if (ready.rfind("ready ", 0) != 0) {
        return base::Error::New("testedge: no ready line (got " + base::json::Quote(ready) + ")");
    }
    p->mqtt_ = field(ready, "mqtt");
    p->control_ = field(ready, "control");
    auto c = net::DialTCP(p->control_, std::chrono::seconds(10));
    if (!c.ok()) {
        return base::Wrap("testedge: control port: %w", c.error());
    }
    p->conn_ = *c;
    return p;
}

TestEdgeProcess::~TestEdgeProcess() { Stop(); }

void TestEdgeProcess::Stop() {
    if (conn_) {
        conn_->Close();
        conn_.reset();
    }
    testing::StopProcess(pid_);
}

base::Result<std::string> TestEdgeProcess::Command(const std::string& line) { return command(line, {}); }

base::Result<std::string> TestEdgeProcess::command(const std::string& line, std::chrono::milliseconds extra) {
    if (!conn_) {
        return base::Error::New("testedge: stopped");
    }
    if (line.find('\n') != std::string::npos) {
        return base::Error::New("testedge: a command is one line");
    }
    conn_->SetDeadline(net::DeadlineIn(kCommandTime + extra));
    if (auto w = net::WriteAll(*conn_, line + "\n"); w.err) {
        return base::Wrap("testedge: control write: %w", w.err);
    }
    char buf[65536];
    std::size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
        if (pending_.size() > kMaxAnswer) {
            return base::Error::New("testedge: answer too long");
        }
        auto r = conn_->Read(buf, sizeof buf);
        if (r.err) {
            return base::Wrap("testedge: control read: %w", r.err);
        }
        pending_.append(buf, r.n);
    }
    std::string answer = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (answer == "ok") {
        return std::string();
    }
    if (answer.rfind("ok ", 0) == 0) {
        return answer.substr(3);
    }
    return base::Error::New(answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer);
}

base::Error TestEdgeProcess::SetConnected(bool connected, const std::string& cause) {
    auto r = Command(std::string("status ") + (connected ? "true" : "false") + (cause.empty() ? "" : " " + cause));
    return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<Received>> TestEdgeProcess::WaitReceived(std::size_t count, std::chrono::milliseconds timeout,
                                                                  const std::string& topicPart) {
    auto r = command(base::Sprintf("wait %d %d %s", count, timeout.count(), topicPart), timeout);
    if (!r.ok()) {
        return r.error();
    }
    return ParseReceived(*r);
}

base::Result<std::vector<Received>> TestEdgeProcess::ReceivedSoFar(const std::string& topicPart) {
    auto r = Command("received " + topicPart);
    if (!r.ok()) {
        return r.error();
    }
    return ParseReceived(*r);
}

base::Result<EdgeEnvironment> EdgeEnvironment::Start(const std::vector<std::string>& args,
                                                     const std::string& extraConfig) {
    auto m = mqtttest::Mosquitto::Start(extraConfig);
    if (!m.ok()) {
        return m.error();
    }
    auto e = TestEdgeProcess::Start((*m)->Address(), args);
    if (!e.ok()) {
        return e.error();
    }
    EdgeEnvironment env;
    env.broker = std::move(*m);
    env.edge = std::move(*e);
    return env;
}

}  // namespace kelvane::edgetest
