#include "platform/journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/testing/test_socket.h"

namespace kelvane::platform {
namespace {

std::string le64(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

TEST(JournalTest, Encoding) {
    struct Case {
        std::vector<JournalField> fields;
        std::string want;
    };
    std::vector<Case> cases = {
        {{{"MESSAGE", "hello"}, {"PRIORITY", "6"}}, "MESSAGE=hello\nPRIORITY=6\n"},
        {{{"MESSAGE", ""}}, "MESSAGE=\n"},
        {{{"MESSAGE", "a\nb"}, {"X", "="}}, "MESSAGE\n" + le64(3) + "a\nb\nX==\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Journal::Encode(c.fields), c.want);
    }
}

TEST(JournalTest, SendsOneDatagramPerEntry) {
    testing::DatagramServer journald;
    auto journal = Journal::Open(journald.Path());
    ASSERT_TRUE(journal.ok()) << journal.error().Text();
    std::vector<JournalField> fields = {{"MESSAGE", "hi"}, {"SYSLOG_IDENTIFIER", "Kelvane"}};
    ASSERT_FALSE((*journal)->Send(fields));
    auto got = journald.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "MESSAGE=hi\nSYSLOG_IDENTIFIER=Kelvane\n");
}

TEST(JournalTest, LargeEntryTravelsAsASealedMemoryFile) {
    testing::DatagramServer journald;
    auto journal = Journal::Open(journald.Path());
    ASSERT_TRUE(journal.ok());
    std::vector<JournalField> fields = {{"MESSAGE", std::string(4 << 20, 'x')}};
    ASSERT_FALSE((*journal)->Send(fields));
    int fd = -1;
    auto got = journald.RecvWithFd(&fd);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    ASSERT_GE(fd, 0);
    std::string content;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(content.size()))) > 0) {
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(content, Journal::Encode(fields));
}

TEST(JournalTest, OpenFailsWithoutAJournal) {
    testing::DatagramServer journald;
    journald.Unbind();
    auto journal = Journal::Open(journald.Path());
    EXPECT_FALSE(journal.ok());
}

}  // namespace
}  // namespace kelvane::platform
