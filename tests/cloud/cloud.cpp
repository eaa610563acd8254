#include "tests/cloud/cloud.h"

#include <chrono>

#include "base/sprintf.h"
#include "internal/clientcert/clientcert.h"
#include "net/tcp_conn.h"
#include "platform/file_crypto.h"
#include "platform/registry.h"
#include "tests/handlers/harness.h"
#include "tests/peers/peers.h"

namespace kelvane::cloudpeers {

using namespace std::chrono_literals;

namespace {

constexpr const char* kClientKeyName = "kelvane-client";

base::Result<net::TcpConnPtr> dialFront(const std::string& front) {
    auto c = net::DialTCP(front, 5s);
    if (!c.ok()) {
        return c.error();
    }
    (*c)->SetDeadline(net::DeadlineIn(20s));
    return *c;
}

}  // namespace

base::Error InstallClientCertificate(const std::string& root, const testing::TestCA& ca) {
    auto client = ca.IssueClient("connector", testing::KeyKind::EcdsaP256);
    platform::FileCrypto store(root);
    if (base::Error err = store.ImportKey(platform::kSoftwareProvider, kClientKeyName, client.KeyPEM())) {
        return err;
    }
    auto added = store.AddCertificate(platform::kCertSystemStoreLocalMachine, "MY", client.CertPEM(),
                                      platform::kSoftwareProvider, kClientKeyName);
    if (!added.ok()) {
        return added.error();
    }
    platform::FileRegistry registry(root + "/registry");
    return registry.SetValue(clientcert::kRegistryKey, clientcert::kRegistryValue,
                             platform::RegistryValue{std::string(kClientKeyName)});
}

std::string FrontGet(const std::string& front, const std::string& path, const std::string& token) {
    auto c = dialFront(front);
    if (!c.ok()) {
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: front\r\n";
    if (!token.empty()) {
        req += "Authorization: Bearer " + token + "\r\n";
    }
    if (net::WriteAll(**c, req + "\r\n").err) {
        return "";
    }
    return handlers_test::ReadAll(**c);
}

int StatusOf(const std::string& answer) {
    return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

base::Result<std::string> WebSocketRoundTrip(const std::string& front, const std::string& path,
                                             const std::string& token, const std::string& text) {
    auto c = dialFront(front);
    if (!c.ok()) {
        return c.error();
    }
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: front\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Authorization: Bearer " +
                            token + "\r\n\r\n";
    if (auto w = net::WriteAll(**c, req); w.err) {
        return w.err;
    }
    std::string head = peers::ReadHead(**c);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        return base::Error::New(base::Sprintf("no upgrade: %s", head));
    }
    if (base::Error err = peers::WriteFrame(**c, peers::Frame{true, 1, text}, true)) {
        return err;
    }
    auto frame = peers::ReadFrame(**c);
    if (!frame.ok()) {
        return frame.error();
    }
    return frame->payload;
}

base::Result<std::string> ConnectTcpRoundTrip(const http2::ClientConnPtr& tunnel, const std::string& path,
                                              const std::string& token, const std::string& bytes) {
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.protocol = "connect-tcp";
    req.authority = "cloud.test:443";
    req.path = path;
    req.header.Set("Connection", "connect-tcp");
    req.header.Set("Authorization", "Bearer " + token);
    auto st = tunnel->Open(req);
    if (!st.ok()) {
        return st.error();
    }
    auto res = (*st)->Response(net::DeadlineIn(20s));
    if (!res.ok()) {
        return res.error();
    }
    if (res->status != 200) {
        (*st)->Close();
        return base::Error::New(base::Sprintf("status %d", res->status));
    }
    base::Error err = net::WriteAll(**st, bytes).err;
    std::string back(bytes.size(), '\0');
    if (!err) {
        (*st)->SetReadDeadline(net::DeadlineIn(10s));
        err = net::ReadFull(**st, back.data(), back.size()).err;
    }
    (*st)->Close();
    if (err) {
        return err;
    }
    return back;
}

}  // namespace kelvane::cloudpeers
