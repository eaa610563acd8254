#include "tools/certstore/certstore_tool.h"

#include <openssl/pem.h>

#include <map>
#include <ostream>
#include <set>

#include "internal/clientcert/clientcert.h"
#include "net/tls_config.h"
#include "platform/file_crypto.h"
#include "platform/read_file.h"
#include "platform/registry.h"

namespace kelvane::certstoretool {

namespace {

constexpr const char* kUsage = R"(usage: certstore [-root DIR] COMMAND [OPTIONS]

The certificate store of the connector (default root: $KELVANE_CERTSTORE_ROOT, else the program-data folder's
"certstore").

commands:
  import -cert FILE -key FILE -name KEYNAME [-provider software|platform] [-location LocalMachine|CurrentUser]
         [-store MY] [-set-client]
      the first certificate of FILE into the store, linked to the key imported into the provider under KEYNAME;
      further certificates of FILE (intermediates) into the location's "CA" store. -set-client also names
      KEYNAME as the client certificate.
  set-client -name KEYNAME      the registry value "SecretsId" that names the client certificate's key
  add-ca -cert FILE [-store ROOT] [-location LocalMachine]
                                every certificate of FILE into a store, without a key
  list [-store MY] [-location LocalMachine]
                                subject, issuer, SHA-1, key name and provider of each certificate
  remove -sha1 HEX [-store MY] [-location LocalMachine] [-with-key]
                                a certificate, and with -with-key its private key
  platform-provider -pss-salt-size N
                                makes the platform (TPM) key storage provider available
  windows-version -major N -build N
                                the operating-system version the key rules read
)";

const std::set<std::string> kBoolFlags = {"set-client", "with-key", "help", "h"};

struct Args {
    std::string command;
    std::map<std::string, std::string> flags;
};

// "-name value", "--name value", "-name=value"; the boolean flags take no value.
bool parse(const std::vector<std::string>& in, Args& a, std::ostream& err) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s.size() < 2 || s[0] != '-') {
            if (!a.command.empty()) {
                err << "unexpected argument \"" << s << "\"\n";
                return false;
            }
            a.command = s;
            continue;
        }
        std::string name = s.substr(s[1] == '-' ? 2 : 1);
        std::string value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (kBoolFlags.count(name) != 0) {
            value = "true";
        } else if (i + 1 < in.size()) {
            value = in[++i];
        } else {
            err << "flag needs an argument: -" << name << "\n";
            return false;
        }
        a.flags[name] = value;
    }
    return !a.command.empty();
}

std::string flag(const Args& a, const std::string& name, const std::string& def = "") {
    auto it = a.flags.find(name);
    return it == a.flags.end() ? def : it->second;
}

bool location(const Args& a, std::uint32_t& out, std::ostream& err) {
    const std::string l = flag(a, "location", "LocalMachine");
    if (l == "LocalMachine") {
        out = platform::kCertSystemStoreLocalMachine;
    } else if (l == "CurrentUser") {
        out = platform::kCertSystemStoreCurrentUser;
    } else {
        err << "-location must be LocalMachine or CurrentUser\n";
        return false;
    }
    return true;
}

bool provider(const Args& a, std::string& out, std::ostream& err) {
    const std::string p = flag(a, "provider", "software");
    if (p == "software" || p == platform::kSoftwareProvider) {
        out = platform::kSoftwareProvider;
    } else if (p == "platform" || p == platform::kPlatformProvider) {
        out = platform::kPlatformProvider;
    } else {
        err << "-provider must be software or platform\n";
        return false;
    }
    return true;
}

bool number(const std::string& text, std::uint32_t& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = static_cast<std::uint32_t>(std::stoul(text));
    return true;
}

std::string pemOf(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

int fail(std::ostream& err, const base::Error& e) {
    err << "certstore: " << e.Text() << "\n";
    return 1;
}

}  // namespace

int Run(const std::vector<std::string>& in, std::ostream& out, std::ostream& err) {
    Args a;
    const bool parsed = parse(in, a, err);
    if (a.flags.count("help") != 0 || a.flags.count("h") != 0) {
        out << kUsage;
        return 0;
    }
    if (!parsed) {
        err << kUsage;
        return 2;
    }
    const std::string root = flag(a, "root", platform::CertStoreRoot());
    platform::FileCrypto crypto(root);
    platform::FileRegistry registry(root + "/registry");
    std::uint32_t loc = 0;
    if (!location(a, loc, err)) {
        return 2;
    }

    if (a.command == "import") {
        std::string prov;
        const std::string certFile = flag(a, "cert");
        const std::string keyFile = flag(a, "key");
        const std::string name = flag(a, "name");
        if (!provider(a, prov, err) || certFile.empty() || keyFile.empty() || name.empty()) {
            err << "import needs -cert, -key and -name\n" << kUsage;
            return 2;
        }
        auto certPEM = platform::ReadFile(certFile);
        if (!certPEM) {
            return fail(err, certPEM.error());
        }
        auto keyPEM = platform::ReadFile(keyFile);
        if (!keyPEM) {
            return fail(err, keyPEM.error());
        }
        auto pair = net::LoadX509KeyPair(*certPEM, *keyPEM);
        if (!pair) {
            return fail(err, pair.error());
        }
        if (auto e = crypto.ImportKey(prov, name, *keyPEM, loc == platform::kCertSystemStoreCurrentUser)) {
            return fail(err, e);
        }
        auto path = crypto.AddCertificate(loc, flag(a, "store", "MY"), pemOf(pair->chain[0].get()), prov, name,
                                          loc == platform::kCertSystemStoreCurrentUser);
        if (!path) {
            return fail(err, path.error());
        }
        out << "imported " << *path << " with key " << name << " (" << prov << ")\n";
        for (std::size_t i = 1; i < pair->chain.size(); ++i) {
            auto ca = crypto.AddCertificate(loc, "CA", pemOf(pair->chain[i].get()));
            if (ca) {
                out << "imported " << *ca << "\n";
            } else {
                err << "certstore: intermediate " << i << ": " << ca.error().Text() << "\n";
            }
        }
        if (flag(a, "set-client") == "true") {
            if (auto e = registry.SetValue(clientcert::kRegistryKey, clientcert::kRegistryValue, name)) {
                return fail(err, e);
            }
            out << "client certificate key: " << name << "\n";
        }
        return 0;
    }
    if (a.command == "set-client") {
        const std::string name = flag(a, "name");
        if (name.empty()) {
            err << "set-client needs -name\n" << kUsage;
            return 2;
        }
        if (auto e = registry.SetValue(clientcert::kRegistryKey, clientcert::kRegistryValue, name)) {
            return fail(err, e);
        }
        out << "client certificate key: " << name << "\n";
        return 0;
    }
    if (a.command == "add-ca") {
        const std::string certFile = flag(a, "cert");
        if (certFile.empty()) {
            err << "add-ca needs -cert\n" << kUsage;
            return 2;
        }
        auto pem = platform::ReadFile(certFile);
        if (!pem) {
            return fail(err, pem.error());
        }
        auto certs = net::ParseCertificatesPEM(*pem);
        if (!certs) {
            return fail(err, certs.error());
        }
        for (const auto& c : *certs) {
            auto path = crypto.AddCertificate(loc, flag(a, "store", "ROOT"), pemOf(c.get()));
            if (!path) {
                return fail(err, path.error());
            }
            out << "imported " << *path << "\n";
        }
        return 0;
    }
    if (a.command == "list") {
        auto entries = crypto.List(loc, flag(a, "store", "MY"));
        if (!entries) {
            return fail(err, entries.error());
        }
        for (const auto& e : *entries) {
            out << e.sha1 << "\n  subject:  " << e.subject << "\n  issuer:   " << e.issuer << "\n";
            if (!e.keyName.empty()) {
                out << "  key name: " << e.keyName << "\n  provider: " << e.keyProvider << "\n";
            }
        }
        return 0;
    }
    if (a.command == "remove") {
        const std::string sha1 = flag(a, "sha1");
        if (sha1.empty()) {
            err << "remove needs -sha1\n" << kUsage;
            return 2;
        }
        if (auto e = crypto.Remove(loc, flag(a, "store", "MY"), sha1, flag(a, "with-key") == "true")) {
            return fail(err, e);
        }
        out << "removed " << sha1 << "\n";
        return 0;
    }
    if (a.command == "platform-provider") {
        std::uint32_t salt = 0;
        if (!number(flag(a, "pss-salt-size"), salt)) {
            err << "platform-provider needs -pss-salt-size N\n" << kUsage;
            return 2;
        }
        if (auto e = crypto.ConfigurePlatformProvider(salt)) {
            return fail(err, e);
        }
        out << "platform provider available, PSS Salt Size " << salt << "\n";
        return 0;
    }
    if (a.command == "windows-version") {
        std::uint32_t major = 0;
        std::uint32_t build = 0;
        if (!number(flag(a, "major"), major) || !number(flag(a, "build"), build)) {
            err << "windows-version needs -major N -build N\n" << kUsage;
            return 2;
        }
        const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        if (auto e = registry.SetValue(key, "CurrentMajorVersionNumber", major)) {
            return fail(err, e);
        }
        if (auto e = registry.SetValue(key, "CurrentMinorVersionNumber", 0u)) {
            return fail(err, e);
        }
        if (auto e = registry.SetValue(key, "CurrentBuild", std::to_string(build))) {
            return fail(err, e);
        }
        out << "windows version " << major << " build " << build << "\n";
        return 0;
    }
    err << "unknown command \"" << a.command << "\"\n" << kUsage;
    return 2;
}

}  // namespace kelvane::certstoretool
