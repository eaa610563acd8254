#include "base/encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::base {
namespace {

TEST(EncodingTest, Base64RoundTripsInEveryForm) {
    struct Case {
        std::string data, std, url, rawStd, rawURL;
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg==", "Zg", "Zg"},
        {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_", "+/+/", "-_-_"},
        {std::string("\x00\x10\x83\xfe", 4), "ABCD/g==", "ABCD_g==", "ABCD/g", "ABCD_g"},
    };
    for (const auto& c : cases) {
        const std::pair<Base64, const std::string*> forms[] = {
            {Base64::Std, &c.std}, {Base64::URL, &c.url}, {Base64::RawStd, &c.rawStd}, {Base64::RawURL, &c.rawURL}};
        for (const auto& [form, text] : forms) {
            EXPECT_EQ(Base64Encode(c.data, form), *text);
            auto back = Base64Decode(*text, form);
            ASSERT_TRUE(back.ok()) << *text << ": " << back.error().Text();
            EXPECT_EQ(*back, c.data);
        }
    }
    const std::vector<std::uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(Base64Encode(bytes, Base64::RawURL), "3q2-7w");
}

TEST(EncodingTest, Base64DecodeErrors) {
    const struct {
        std::string text;
        Base64 form;
        std::string want;
    } cases[] = {
        {"Zg", Base64::Std, "illegal base64 data at input byte 2"},        // padding missing
        {"Zg=", Base64::Std, "illegal base64 data at input byte 3"},       // padding short
        {"Zg==", Base64::RawStd, "illegal base64 data at input byte 2"},   // padding where the form has none
        {"Zm9v=", Base64::Std, "illegal base64 data at input byte 4"},     // padding after a full quantum
        {"Zg==Zg==", Base64::Std, "illegal base64 data at input byte 4"},  // data after the padding
        {"Z", Base64::RawStd, "illegal base64 data at input byte 0"},      // six bits make no byte
        {"Zm-v", Base64::Std, "illegal base64 data at input byte 2"},      // URL alphabet in a standard text
        {"Zm+v", Base64::URL, "illegal base64 data at input byte 2"},
        {"Zm9 v", Base64::Std, "illegal base64 data at input byte 3"},
    };
    for (const auto& c : cases) {
        auto r = Base64Decode(c.text, c.form);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().Text(), c.want) << c.text;
    }
    // Line breaks, as in PEM bodies, are skipped.
    EXPECT_EQ(Base64Decode("Zm9v\r\nYg=\n=\n").value_or("?"), "foob");
}

TEST(EncodingTest, Hex) {
    const std::string data("\x00\x0a\xff\x7f", 4);
    EXPECT_EQ(HexEncode(data), "000aff7f");
    EXPECT_EQ(HexEncodeUpper(data), "000AFF7F");
    EXPECT_EQ(HexEncodeUpper(std::vector<std::uint8_t>{0xab, 0x01}), "AB01");
    EXPECT_EQ(HexDecode("000aFF7f").value_or("?"), data);
    EXPECT_EQ(HexDecode("").value_or("?"), "");

    const std::pair<std::string, std::string> bad[] = {
        {"abc", "odd length hex string"},
        {"zz", "illegal hex data at input byte 0"},
        {"0g", "illegal hex data at input byte 1"},
        {"00x", "illegal hex data at input byte 2"},
    };
    for (const auto& [text, want] : bad) {
        auto r = HexDecode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().Text(), want);
    }
}

TEST(EncodingTest, HexDigitValue) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    for (char c : std::string_view("gG/:@`\xFF")) {
        EXPECT_EQ(HexDigitValue(c), -1) << c;
    }
}

}  // namespace
}  // namespace kelvane::base
