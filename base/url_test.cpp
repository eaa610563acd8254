#include "base/url.h"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

struct ParseCase {
    std::string in;
    std::string scheme, user, password, hostname, port, path, rawQuery, fragment;
    bool hasPassword = false;
};

TEST(UrlTest, ParsesComponents) {
    const ParseCase cases[] = {
        {"https://broker.example.com", "https", "", "", "broker.example.com", "", "", "", ""},
        {"HTTP://Example.com:8080/a/b?x=1&y=2#frag", "http", "", "", "Example.com", "8080", "/a/b", "x=1&y=2", "frag"},
        {"http://user:p%40ss@host:1/", "http", "user", "p@ss", "host", "1", "/", "", "", true},
        {"http://user@host/", "http", "user", "", "host", "", "/", "", ""},
        {"http://[::1]:80/x", "http", "", "", "::1", "80", "/x", "", ""},
        {"http://[fe80::1]/", "http", "", "", "fe80::1", "", "/", "", ""},
        {"http://10.0.0.1:443", "http", "", "", "10.0.0.1", "443", "", "", ""},
        {"http://h/a%20b/c%2Fd", "http", "", "", "h", "", "/a b/c/d", "", ""},
        {"http://h/p?q=a|b c", "http", "", "", "h", "", "/p", "q=a|b c", ""},
        {"/relative/path?q", "", "", "", "", "", "/relative/path", "q", ""},
        {"relative", "", "", "", "", "", "relative", "", ""},
        {"//host:99/p", "", "", "", "host", "99", "/p", "", ""},
        {"file:///etc/hosts", "file", "", "", "", "", "/etc/hosts", "", ""},
        {"mailto:/x", "mailto", "", "", "", "", "/x", "", ""},
        {"http://h:/", "http", "", "", "h", "", "/", "", ""},
        {"http://h:00080", "http", "", "", "h", "00080", "", "", ""},
        {"", "", "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = Url::Parse(c.in);
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(r->Scheme(), c.scheme);
        EXPECT_EQ(r->User(), c.user);
        EXPECT_EQ(r->Password(), c.password);
        EXPECT_EQ(r->HasPassword(), c.hasPassword);
        EXPECT_EQ(r->Hostname(), c.hostname);
        EXPECT_EQ(r->Port(), c.port);
        EXPECT_EQ(r->Path(), c.path);
        EXPECT_EQ(r->RawQuery(), c.rawQuery);
        EXPECT_EQ(r->Fragment(), c.fragment);
    }
}

TEST(UrlTest, RejectsWhatTheStandardParserLetsThrough) {
    const std::pair<std::string, std::string> cases[] = {
        // An authority with nothing to connect to.
        {"https://", "parse \"https://\": missing host"},
        {"http://:80/", "parse \"http://:80/\": missing host"},
        {"http://user:pw@/x", "parse \"http://user:xxxxx@/x\": missing host"},
        // A host and port without a scheme is not scheme "host".
        {"host:8080", "parse \"host:8080\": missing protocol scheme"},
        {"localhost:1883/path", "parse \"localhost:1883/path\": missing protocol scheme"},
        {"mailto:someone@example.com", "parse \"mailto:someone@example.com\": missing \"//\" after scheme"},
        // Ports are 0-65535, however they are written.
        {"http://h:65536", "parse \"http://h:65536\": invalid port \":65536\" after host"},
        {"http://h:99999999999999999999",
         "parse \"http://h:99999999999999999999\": invalid port "
         "\":99999999999999999999\" after host"},
        {"http://h:8o", "parse \"http://h:8o\": invalid port \":8o\" after host"},
        {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
        // Syntax the standard parser refuses too.
        {":foo", "parse \":foo\": missing protocol scheme"},
        {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
        {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
        {"http://h/#%4", "parse \"http://h/#%4\": invalid URL escape \"%4\""},
        {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
        {"http://a b/", "parse \"http://a b/\": invalid host \"a b\""},
        {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
        {"http://u{}@h/", "parse \"http://u{}@h/\": invalid userinfo"},
        {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL"},
    };
    for (const auto& [in, want] : cases) {
        auto r = Url::Parse(in);
        ASSERT_FALSE(r.ok()) << in;
        EXPECT_EQ(r.error().Text(), want);
        const auto* typed = As<UrlError>(r.error());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->Op(), "parse");
    }
}

TEST(UrlTest, ParseRequestURI) {
    auto origin = Url::ParseRequestURI("/kxm/index.html?a=1#notfragment");
    ASSERT_TRUE(origin.ok());
    EXPECT_EQ(origin->Path(), "/kxm/index.html");
    EXPECT_EQ(origin->RawQuery(), "a=1#notfragment");

    // Two slashes start a path here, not an authority.
    auto doubleSlash = Url::ParseRequestURI("//evil.example/x");
    ASSERT_TRUE(doubleSlash.ok());
    EXPECT_EQ(doubleSlash->Hostname(), "");
    EXPECT_EQ(doubleSlash->Path(), "//evil.example/x");

    auto absolute = Url::ParseRequestURI("http://h:81/p");
    ASSERT_TRUE(absolute.ok());
    EXPECT_EQ(absolute->Host(), "h:81");

    auto star = Url::ParseRequestURI("*");
    ASSERT_TRUE(star.ok());
    EXPECT_EQ(star->RequestURI(), "*");

    for (const char* bad : {"", "relative/path", "host:443"}) {
        EXPECT_FALSE(Url::ParseRequestURI(bad).ok()) << bad;
    }
    EXPECT_EQ(Url::ParseRequestURI("a/b").error().Text(), "parse \"a/b\": invalid URI for request");
}

TEST(UrlTest, TextForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h", "http://h"},
        {"https://Example.com:8443/a%20b?x=%41#f g", "https://Example.com:8443/a%20b?x=%41#f%20g"},
        {"http://[::1]:80/", "http://[::1]:80/"},
        {"http://h/a%2Fb", "http://h/a%2Fb"},  // the written escape is kept
        {"http://h/a|b", "http://h/a%7Cb"},
        {"//h/p", "//h/p"},
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"mailto:/x", "mailto:/x"},
        {"/p?", "/p"},
        {"./a:b", "./a:b"},
        {"/%2f=\xd2", "/%2F=%D2"},  // a path of "//..." without an authority must not read back as a host
        {"http://u%20x@h/", "http://u%20x@h/"},
    };
    for (const auto& [in, want] : cases) {
        auto r = Url::Parse(in);
        ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
        EXPECT_EQ(r->String(), want) << in;
    }
    auto slashes = Url::Parse("/%2f=\xd2");
    ASSERT_TRUE(slashes.ok());
    auto back = Url::Parse(slashes->String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Hostname(), "");
    EXPECT_EQ(back->Path(), slashes->Path());
}

TEST(UrlTest, PasswordNeverPrintedByString) {
    auto u = Url::Parse("https://alice:s3cr%2Ft@proxy.local:3128/");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->String(), "https://alice:xxxxx@proxy.local:3128/");
    EXPECT_EQ(u->StringWithPassword(), "https://alice:s3cr%2Ft@proxy.local:3128/");

    auto noPassword = Url::Parse("https://alice@h/");
    ASSERT_TRUE(noPassword.ok());
    EXPECT_EQ(noPassword->String(), "https://alice@h/");

    // Nor in the text of a parse failure.
    auto bad = Url::Parse("http://bob:hunter2@h:70000/");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
}

TEST(UrlTest, SettersBuildUrls) {
    Url u;
    u.SetScheme("https");
    u.SetHost("::1");
    EXPECT_EQ(u.Hostname(), "::1");
    EXPECT_EQ(u.Port(), "");
    EXPECT_EQ(u.Host(), "[::1]");
    EXPECT_EQ(u.String(), "https://[::1]");

    u.SetHost("[fe80::2]:8443");
    EXPECT_EQ(u.Hostname(), "fe80::2");
    EXPECT_EQ(u.Port(), "8443");
    u.SetPath("/a b");
    u.SetRawQuery("k=v");
    EXPECT_EQ(u.String(), "https://[fe80::2]:8443/a%20b?k=v");
    EXPECT_EQ(u.RequestURI(), "/a%20b?k=v");

    u.SetHost("broker:443");
    u.SetUser("me", "pw", true);
    EXPECT_EQ(u.Host(), "broker:443");
    EXPECT_EQ(u.String(), "https://me:xxxxx@broker:443/a%20b?k=v");
    u.ClearUser();
    EXPECT_EQ(u.String(), "https://broker:443/a%20b?k=v");

    // A path set without the leading slash still follows the host with one.
    Url v;
    v.SetScheme("http");
    v.SetHost("h");
    v.SetPath("p");
    EXPECT_EQ(v.String(), "http://h/p");
    EXPECT_EQ(Url().RequestURI(), "/");
}

TEST(UrlTest, EscapedPathFollowsChangedPath) {
    auto u = Url::Parse("http://h/a%2Fb");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->EscapedPath(), "/a%2Fb");
    u->SetPath("/other");
    EXPECT_EQ(u->EscapedPath(), "/other");
}

TEST(UrlTest, ParsedTextReadsBackTheSame) {
    for (const char* in : {"https://u:p@h.example:1/a/b%3F?q=1;2#x/y", "http://[2001:db8::7]/", "/a%25b?c", "rel/a%3Ab",
                           "http://h/%E2%82%AC"}) {
        auto a = Url::Parse(in);
        ASSERT_TRUE(a.ok()) << in;
        auto b = Url::Parse(a->StringWithPassword());
        ASSERT_TRUE(b.ok()) << a->StringWithPassword();
        EXPECT_EQ(*a, *b) << in;
    }
}

TEST(UrlTest, QueryHelpers) {
    EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(QueryUnescape("a+b%26").value_or(""), "a b&");
    EXPECT_EQ(PathUnescape("a+b%2F").value_or(""), "a+b/");
    EXPECT_EQ(QueryUnescape("%g1").error().Text(), "invalid URL escape \"%g1\"");

    auto q = ParseQuery("a=1&b&a=2&&c=x+y%21");
    ASSERT_TRUE(q.ok());
    const std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", "x y!"}};
    EXPECT_EQ(*q, want);
    EXPECT_FALSE(ParseQuery("a=%").ok());
    EXPECT_FALSE(ParseQuery("a=1;b=2").ok());
}

}  // namespace
}  // namespace kelvane::base
