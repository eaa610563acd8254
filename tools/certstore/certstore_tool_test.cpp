#include "tools/certstore/certstore_tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/files.h"
#include "certtostore/testing/material.h"
#include "internal/clientcert/clientcert.h"
#include "platform/file_crypto.h"
#include "platform/registry.h"

namespace kelvane::certstoretool {
namespace {

struct Ran {
    int status;
    std::string out;
    std::string err;
};

Ran run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int st = Run(args, out, err);
    return {st, out.str(), err.str()};
}

TEST(CertstoreTool, OperatorInstallsTheClientCertificateAndTheConnectorLoadsIt) {
    kelvane::testing::TempDir dir("certstore-tool");
    const std::string root = (dir.Path() / "store").string();
    const auto ca = certtostore::testing::MakeCA("Operator CA");
    certtostore::testing::CertOpts o;
    o.subject = {{"CN", "site-17"}};
    const auto leaf = certtostore::testing::MakeCert(o, &ca);
    const std::string certFile = (dir.Path() / "client.pem").string();
    const std::string keyFile = (dir.Path() / "client.key").string();
    std::ofstream(certFile) << leaf.PEM() << ca.PEM();
    std::ofstream(keyFile) << leaf.KeyPEM();

    auto imported =
        run({"-root", root, "import", "-cert", certFile, "-key", keyFile, "-name", "site-17-key", "-set-client"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find("client certificate key: site-17-key"), std::string::npos) << imported.out;

    auto listed = run({"--root=" + root, "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string sha1 = leaf.SHA1Hex();
    for (auto& c : sha1) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(listed.out, sha1 +
                              "\n  subject:  /CN=site-17\n  issuer:   /CN=Operator CA\n  key name: site-17-key\n"
                              "  provider: Microsoft Software Key Storage Provider\n");

    // What the connector finds there: the certificate with its issuer, and a key that signs.
    auto crypto = std::make_shared<platform::FileCrypto>(root);
    auto registry = std::make_shared<platform::FileRegistry>(root + "/registry");
    auto cert = clientcert::ClientCertProvider(registry, crypto).LoadClientCert();
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    EXPECT_EQ(cert->certificate, (std::vector<std::string>{leaf.DER(), ca.DER()}));
    const std::string digest = certtostore::testing::Digest("SHA256", "tool");
    auto sig = cert->privateKey->Sign(digest, {"SHA256", net::SignPadding::None, 0});
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(certtostore::testing::VerifyDigest(leaf.key.get(), "SHA256", false, digest, *sig));

    auto removed = run({"-root", root, "remove", "-sha1", leaf.SHA1Hex(), "-with-key"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(run({"-root", root, "list"}).out, "");
    EXPECT_EQ(clientcert::ClientCertProvider(registry, crypto).LoadClientCert().error().Text(),
              "client certificate not found in store");
    // The key went with it: the name can be imported again.
    EXPECT_EQ(run({"-root", root, "import", "-cert", certFile, "-key", keyFile, "-name", "site-17-key"}).status, 0);

    // The same for a key of the current user.
    const std::vector<std::string> userImport = {"-root", root,    "import", "-cert",     certFile,     "-key",
                                                 keyFile, "-name", "mine",   "-location", "CurrentUser"};
    ASSERT_EQ(run(userImport).status, 0);
    EXPECT_NE(run({"-root", root, "list", "-location", "CurrentUser"}).out.find("key name: mine"), std::string::npos);
    EXPECT_EQ(run(userImport).status, 1) << "the key name is taken";
    ASSERT_EQ(run({"-root", root, "remove", "-location", "CurrentUser", "-sha1", leaf.SHA1Hex(), "-with-key"}).status,
              0);
    EXPECT_EQ(run(userImport).status, 0) << "the key went with the certificate";
}

TEST(CertstoreTool, RefusesBadUsageAndBadInput) {
    kelvane::testing::TempDir dir("certstore-tool");
    const std::string root = (dir.Path() / "store").string();
    const std::string junk = (dir.Path() / "junk.pem").string();
    std::ofstream(junk) << "not a certificate";
    const auto other = certtostore::testing::MakeCert({});
    const auto mine = certtostore::testing::MakeCert({});
    const std::string certFile = (dir.Path() / "c.pem").string();
    const std::string otherKey = (dir.Path() / "other.key").string();
    std::ofstream(certFile) << mine.PEM();
    std::ofstream(otherKey) << other.KeyPEM();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{}, 2, "usage:"},
        {{"-root", root, "frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"-root", root, "import", "-cert", certFile}, 2, "import needs -cert, -key and -name"},
        {{"-root", root, "list", "-location", "Machine"}, 2, "-location must be LocalMachine or CurrentUser"},
        {{"-root", root, "import", "-cert", certFile, "-key", otherKey, "-name", "n"}, 1, "certstore: "},
        {{"-root", root, "import", "-cert", certFile, "-key", otherKey, "-name", "n", "-provider", "platform"},
         1,
         "certstore: "},
        {{"-root", root, "add-ca", "-cert", junk}, 1, "certstore: "},
        {{"-root", root, "list", "-store", "../x"}, 1, "invalid store name"},
        {{"-root", root, "remove", "-sha1", "00"}, 1, "no certificate with SHA-1 00"},
        {{"-root", root, "platform-provider", "-pss-salt-size", "two"}, 2, "needs -pss-salt-size N"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << ::testing::PrintToString(c.args) << r.err;
    }
    EXPECT_EQ(run({"-help"}).status, 0);
}

}  // namespace
}  // namespace kelvane::certstoretool
