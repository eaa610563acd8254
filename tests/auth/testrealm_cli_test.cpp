// The testrealm executable as the demo and scripts use it: serve, mint, rotate, mode, and SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/testing/files.h"
#include "internal/jwt/jwt.h"
#include "tests/auth/fixture.h"

namespace kelvane::jwt {
namespace {

// Output of a shell command (the client commands), with its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p != nullptr) {
        std::size_t n = std::fread(buf, 1, sizeof(buf), p);
        if (n == 0) {
            break;
        }
        out.append(buf, n);
    }
    int status = p != nullptr ? ::pclose(p) : -1;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(TestRealmCommand, ServesMintsRotatesAndStopsOnSigterm) {
    kelvane::testing::TempDir dir("testrealm");
    const std::string ca = (dir.Path() / "ca.pem").string();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(KELVANE_TESTREALM, "testrealm", "serve", "--ca-file", ca.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The ready line, within a generous time.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) == 1) {
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_EQ(line.rfind("ready url=https://127.0.0.1:", 0), 0U) << line;
    const std::string url = line.substr(std::string("ready url=").size(), line.find('\n') - 10);
    const std::string bin = KELVANE_TESTREALM;
    const std::string common = " --realm " + url + " --ca-file " + ca;

    auto [token, rc] = run(bin + " mint" + common + " --alg ES384 --sub user-1 --sid s-9 --email e@x --exp +600" +
                           " --claim 'groups=[\"Admins\"]'");
    ASSERT_EQ(rc, 0) << token;
    auto roots = net::ParseCertificatesPEM(kelvane::testing::ReadFile(ca));
    ASSERT_TRUE(roots.ok());
    model::Rules rules{{"admins", jwttest::ChannelOf("kxm", {"/*"}, {jwttest::ClaimOf("$.groups", {"admins"})})}};
    auto v = NewJwtValidator(url + "/keys", rules, {WithTrustedRoots(*roots)});
    auto u = base::Url::Parse("https://tunnel/kxm/a").value();
    auto info = v->IsAuthorized("Bearer " + token, &u);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->Username, "e@x");
    EXPECT_EQ(info->SessionId, "s-9");
    v->Stop();

    auto [gen, rotated] = run(bin + " rotate" + common);
    EXPECT_EQ(rotated, 0);
    EXPECT_EQ(gen, R"({"generation":2})");
    auto [mode, set] = run(bin + " mode" + common + " html");
    EXPECT_EQ(set, 0) << mode;
    auto [bad, refused] = run(bin + " mint --realm " + url + " 2>/dev/null");
    EXPECT_EQ(refused, 2);  // --ca-file is required

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvane::jwt
