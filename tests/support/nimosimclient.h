// A host side for the nimo-sim tests, written from the channel protocol itself (not
// through cvnsrv): raw packets on a device file, and a secured channel on top.
#ifndef WYN_TEST_NIMOSIMCLIENT_H
#define WYN_TEST_NIMOSIMCLIENT_H

#include "nimosim.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nimotest
{

using Bytes = std::vector<uint8_t>;

uint16_t u16(const Bytes& b, size_t o);
uint32_t u32(const Bytes& b, size_t o);
void set16(Bytes& b, size_t o, uint16_t v);
void set32(Bytes& b, size_t o, uint32_t v);
void setText(Bytes& b, size_t o, const std::string& s);
std::string text(const Bytes& b, size_t o, size_t width);

// A request packet with its header filled and a zero payload.
Bytes packet(size_t len, uint16_t seq, uint16_t cmd, uint8_t service = 0, uint8_t flags = 0);

bool encryptedKind(const Bytes& p);

class RawDevice
{
public:
    ~RawDevice() { close(); }
    int open(const std::string& path);
    void close();
    int send(const Bytes& p);
    // One packet, waiting up to timeoutMs; empty on time-out or error (err says which).
    Bytes recv(int timeoutMs = 3000, int* err = nullptr);
    Bytes exchange(const Bytes& req, int timeoutMs = 3000);
    int fd = -1;
};

void bump(uint8_t* nonce);

bool gcm(bool enc, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out,
         uint8_t* tag);

Bytes digest(const EVP_MD* md, const Bytes& in);

// The host's side of channel security.
class SecureChannel : public RawDevice
{
public:
    ~SecureChannel();

    // Certificate request and key agreement; the command status of the key agreement.
    uint32_t agree(bool ecdh);

    // Encrypts what the protocol encrypts, sends, and opens the reply; tagOk tells
    // whether the last reply's tag verified.
    Bytes call(const Bytes& plain, int timeoutMs = 3000);
    Bytes seal(const Bytes& plain);
    Bytes unseal(const Bytes& r);

    uint32_t login(const std::string& user, const std::string& password);

    uint32_t certLogin(const std::string& certPem, const std::string& keyPem);

    std::string token() const;

    static bool verify(EVP_PKEY* k, const EVP_MD* md, const Bytes& dig, const Bytes& sig);

    // The key derivation as the host does it, with the protocol's label and context.
    void deriveKey(const Bytes& secret);

    Bytes ecdhSecret(const Bytes& point);

    bool keyed = false, signatureOk = false, tagOk = true;
    uint8_t key[32]{}, sendNonce[12]{}, recvNonce[12]{}, sessionId[32]{};
    uint32_t privileges = 0;
    Bytes kaHash;
    X509* cert = nullptr;
    EVP_PKEY* ours = nullptr;
};

// One TLS connection to the HTTPS service on 127.0.0.1, kept open across requests.
class TlsConnection
{
public:
    ~TlsConnection() { close(); }
    // caFile: verify the controller against it (and the name host); empty: no verification.
    bool connect(int port, const std::string& caFile = "", const std::string& host = "");
    bool send(const std::string& text);
    // One reply: its head and, by its Content-Length, its body (none for a HEAD request).
    // Empty when the connection closed or nothing came within timeoutMs.
    std::string reply(bool head = false, int timeoutMs = 15000);
    // True when the server closed the connection (end of stream) within timeoutMs.
    bool closedByPeer(int timeoutMs = 5000);
    void close();
    std::string buf;
    bool eof = false;

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
};

std::string tempDir(const char* tag);

void writeFile(const std::string& path, const std::string& content);

// A seed folder: the default Redfish tree with the given controller.json.
std::string makeSeed(const std::string& dir, const std::string& controllerJson);

// One HTTP/1.1 reply as text: status, headers in order, body.
struct HttpReply
{
    int status = 0; // 0: the text is not an HTTP/1.1 reply
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Header lines without a ':' (a well-formed reply has none).
    std::vector<std::string> badHeaderLines;

    static HttpReply parse(const std::string& text);
    // The first header of that name, ignoring case; empty when there is none.
    std::string header(const std::string& name) const;
    QJsonObject json() const;
    // error."@Message.ExtendedInfo"[0].MessageId of an error body.
    std::string messageId() const;
};

// One nimo-sim per test, on a mount folder of its own.
class NimoSimTest : public ::testing::Test
{
protected:
    void startSim(const std::string& controllerJson = std::string(), int devices = 0, int httpsPort = -1,
                  const std::vector<std::string>& extraArgs = {});
    void TearDown() override;
    std::string dev(int i = 0) const { return sim.devicePath(i); }

    CNimoSim sim;
    std::string dir;
    // Start the stand-in with its trace (for a CHold of its replies).
    bool trace = false;
};

} // namespace nimotest

#endif // WYN_TEST_NIMOSIMCLIENT_H
