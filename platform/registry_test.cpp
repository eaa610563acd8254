#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/files.h"

namespace kelvane::platform {
namespace {

TEST(FileRegistry, ValuesRoundTripThroughTheFileWithTheirTypes) {
    kelvane::testing::TempDir dir("registry");
    FileRegistry reg((dir.Path() / "registry").string());
    auto missing = reg.OpenLocalMachineKey("SOFTWARE\\Vendor\\Product");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "The system cannot find the file specified.");

    ASSERT_FALSE(reg.SetValue("SOFTWARE\\Vendor\\Product", "SecretsId", std::string("key \"one\" \\ two")));
    ASSERT_FALSE(reg.SetValue("SOFTWARE\\Vendor\\Product", "Count", 10u));
    ASSERT_FALSE(reg.SetValue("SOFTWARE\\Vendor\\Product", "secretsid", std::string("key-2")));  // same name
    auto key = reg.OpenLocalMachineKey("software\\vendor\\PRODUCT");
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(*(*key)->GetStringValue("SecretsId"), "key-2");
    EXPECT_EQ(*(*key)->GetIntegerValue("COUNT"), 10u);
    EXPECT_EQ((*key)->GetIntegerValue("SecretsId").error().Text(), "unexpected key value type");
    EXPECT_EQ((*key)->GetStringValue("Count").error().Text(), "unexpected key value type");
    EXPECT_EQ((*key)->GetStringValue("Other").error().Text(), "The system cannot find the file specified.");
    EXPECT_FALSE((*key)->Close());

    ASSERT_FALSE(reg.SetValue("SOFTWARE\\Vendor\\Product", "SecretsId", std::string("a \"quoted\" \\ name")));
    EXPECT_EQ(*(*reg.OpenLocalMachineKey("SOFTWARE\\Vendor\\Product"))->GetStringValue("SecretsId"),
              "a \"quoted\" \\ name");
    ASSERT_FALSE(reg.DeleteValue("SOFTWARE\\Vendor\\Product", "SecretsId"));
    EXPECT_FALSE((*reg.OpenLocalMachineKey("SOFTWARE\\Vendor\\Product"))->GetStringValue("SecretsId").ok());
}

TEST(FileRegistry, MalformedLinesAreRefusedWithTheirNumber) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"\"Name\"=\"v\"\n", "registry file: line 1: malformed"},
        {"; comment\n[HKEY_CURRENT_USER\\X]\n", "registry file: line 2: malformed"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"N\"=dword:1234567890\n", "registry file: line 2: malformed"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"N\"=\"unterminated\n", "registry file: line 2: malformed"},
        {"[HKEY_LOCAL_MACHINE\\X]\nName=\"v\"\n", "registry file: line 2: malformed"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"N\"=\"v\" trailing\n", "registry file: line 2: malformed"},
    };
    for (const auto& c : cases) {
        auto r = ParseRegistryFile(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().Text(), c.want) << c.text;
    }
    auto ok = ParseRegistryFile("# note\r\n[HKEY_LOCAL_MACHINE\\A\\B]\r\n\"N\"=dword:0000001F\r\n\r\n\"T\"=\"x\"\r\n");
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_EQ(std::get<std::uint32_t>(ok->at("A\\B").at("N")), 31u);
    EXPECT_EQ(*ParseRegistryFile(FormatRegistryFile(*ok)), *ok);
}

TEST(FileRegistry, ARegistryPathNamingADeviceFailsInsteadOfFillingMemory) {
    FileRegistry reg("/dev/zero");
    auto key = reg.OpenLocalMachineKey("SOFTWARE\\X");
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().Text().find("larger than"), std::string::npos) << key.error().Text();
}

}  // namespace
}  // namespace kelvane::platform
