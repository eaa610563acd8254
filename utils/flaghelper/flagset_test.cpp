#include "utils/flaghelper/flagset.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kelvane::flaghelper {
namespace {

FlagSet sampleSet() {
    FlagSet fs("prog");
    fs.String("name", "def", "A name");
    fs.Int("port", 2883, "A port");
    fs.Bool("dump", false, "Dump it");
    return fs;
}

struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    // expectations on success
    std::string name = "def";
    std::int64_t port = 2883;
    bool dump = false;
    std::vector<std::string> rest;
};

TEST(FlagSetTest, ParsesOptionForms) {
    const std::vector<ParseCase> cases = {
        {"nothing", {}},
        {"one dash, next argument", {"-name", "x"}, "x"},
        {"two dashes, next argument", {"--name", "x"}, "x"},
        {"equals", {"-name=x"}, "x"},
        {"two dashes, equals", {"--name=x"}, "x"},
        {"empty value after equals", {"-name="}, ""},
        {"equals inside the value", {"-name=a=b"}, "a=b"},
        {"next argument that looks like an option", {"-name", "-port"}, "-port"},
        {"int", {"-port", "1883"}, "def", 1883},
        {"int hex", {"-port=0x10"}, "def", 16},
        {"int leading zero is octal", {"-port=010"}, "def", 8},
        {"int with underscores", {"-port=1_000"}, "def", 1000},
        {"negative int", {"-port=-5"}, "def", -5},
        {"bool alone is true", {"-dump"}, "def", 2883, true},
        {"bool with equals", {"--dump=true"}, "def", 2883, true},
        {"bool with equals false", {"-dump=false"}, "def", 2883, false},
        {"bool short forms", {"-dump=T"}, "def", 2883, true},
        {"bool does not take the next argument", {"-dump", "false"}, "def", 2883, true, {"false"}},
        {"stops at a non-option", {"-name", "a", "rest", "-port", "1"}, "a", 2883, false, {"rest", "-port", "1"}},
        {"lone dash is a non-option", {"-", "-name=x"}, "def", 2883, false, {"-", "-name=x"}},
        {"double dash ends options and is consumed", {"-port=1", "--", "-name=x"}, "def", 1, false, {"-name=x"}},
        {"last one wins", {"-name=a", "-name=b"}, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto fs = sampleSet();
        base::Error err = fs.Parse(c.args);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(fs.GetString("name"), c.name);
        EXPECT_EQ(fs.GetInt("port"), c.port);
        EXPECT_EQ(fs.GetBool("dump"), c.dump);
        EXPECT_EQ(fs.Args(), c.rest);
    }
}

TEST(FlagSetTest, BadOptionsGiveStatusTwoWithMessageAndUsage) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"---name=x"}, "bad flag syntax: ---name=x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-name"}, "flag needs an argument: -name"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-dump=yes"}, "invalid boolean value \"yes\" for -dump: parse error"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        auto fs = sampleSet();
        base::Error err = fs.Parse(args);
        const auto* usage = base::As<UsageError>(err);
        ASSERT_NE(usage, nullptr);
        EXPECT_EQ(usage->ExitStatus(), 2);
        EXPECT_EQ(usage->Message(), message);
        EXPECT_EQ(usage->Text(), message + "\n" + fs.Usage());
    }
}

TEST(FlagSetTest, HelpGivesStatusZeroWithUsageOnly) {
    for (const char* arg : {"-h", "--h", "-help", "--help"}) {
        SCOPED_TRACE(arg);
        auto fs = sampleSet();
        base::Error err = fs.Parse({"-port=1", arg, "-nope"});
        const auto* usage = base::As<UsageError>(err);
        ASSERT_NE(usage, nullptr);
        EXPECT_EQ(usage->ExitStatus(), 0);
        EXPECT_EQ(usage->Text(), fs.Usage());
    }
}

TEST(FlagSetTest, UsageListsOptionsByNameWithTypesAndNonZeroDefaults) {
    FlagSet fs("prog");
    fs.String("zeta", "", "Empty default\nsecond line");
    fs.String("alpha", "say \"hi\"", "Quoted default");
    fs.Int("count", 0, "Zero int");
    fs.Int("size", 25, "Size");
    fs.Bool("x", false, "Short bool");
    fs.Bool("verbose", true, "Long bool");
    EXPECT_EQ(fs.Usage(),
              "Usage of prog:\n"
              "  -alpha string\n"
              "    \tQuoted default (default \"say \\\"hi\\\"\")\n"
              "  -count int\n"
              "    \tZero int\n"
              "  -size int\n"
              "    \tSize (default 25)\n"
              "  -verbose\n"
              "    \tLong bool (default true)\n"
              "  -x\tShort bool\n"
              "  -zeta string\n"
              "    \tEmpty default\n"
              "    \tsecond line\n");
}

TEST(FlagSetTest, SetReportsUnknownNamesAndConversionFailures) {
    auto fs = sampleSet();
    EXPECT_EQ(fs.Set("nope", "1").Text(), "no such flag -nope");
    EXPECT_EQ(fs.Set("port", "true").Text(), "parse error");
    EXPECT_EQ(fs.Set("dump", "2").Text(), "parse error");
    EXPECT_FALSE(fs.Set("port", "-0x7fffffffffffffff"));
    EXPECT_EQ(fs.GetInt("port"), -0x7fffffffffffffff);
}

TEST(ParseIntTest, Limits) {
    std::int64_t v = 0;
    EXPECT_FALSE(ParseInt("9223372036854775807", v));
    EXPECT_EQ(v, INT64_MAX);
    EXPECT_FALSE(ParseInt("-9223372036854775808", v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(ParseInt("9223372036854775808", v).Text(), "value out of range");
    EXPECT_FALSE(ParseInt("0b101", v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(ParseInt("0o17", v));
    EXPECT_EQ(v, 15);
    for (const char* bad : {"", "+", "0x", "_1", "1_", "1 ", " 1", "0x_", "1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseInt(bad, v).Text(), "parse error");
    }
}

}  // namespace
}  // namespace kelvane::flaghelper
