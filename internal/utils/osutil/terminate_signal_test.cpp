#include "internal/utils/osutil/terminate_signal.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include "logging/logger.h"

namespace kelvane::osutil {
namespace {

using namespace std::chrono_literals;

TEST(TerminateSignalTest, FirstSignalStopsLaterOnesAreIgnored) {
    std::mutex mu;
    std::string out;
    std::string lines;
    logging::SetTargetConsole([&](std::string_view l) {
        std::lock_guard lock(mu);
        lines += std::string(l);
    });
    base::Chan<bool> done = OsTerminateSignal([&](std::string_view t) {
        std::lock_guard lock(mu);
        out += std::string(t);
    });

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    bool timedOut = false;
    auto v = done.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v);

    // Neither acted on nor fatal: the process is still here and nothing more arrives.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_FALSE(done.RecvFor(200ms).has_value());

    logging::SetTargetConsole();
    std::lock_guard lock(mu);
    EXPECT_EQ(out, ShutdownBanner("terminated"));
    const std::string stars(33, '*');
    const std::string line =
        " [OS] " + std::string(14, ' ') + " Info: " + stars + "Shutdown signal terminated received" + stars + "\n";
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
}

TEST(TerminateSignalTest, Banner) {
    const std::string stars(33, '*');
    EXPECT_EQ(ShutdownBanner("interrupt"), "\n" + stars + "\nShutdown signal interrupt received\n" + stars + "\n");
}

}  // namespace
}  // namespace kelvane::osutil
