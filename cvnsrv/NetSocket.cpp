/*
 * Sends HTTP requests and reads the replies over plain TCP or TLS, using OpenSSL BIO chains. A URL
 * is only recorded at first; the connection opens when a request is sent, and later requests reuse
 * it while it stays open. Sending and receiving must alternate, and an error during an exchange
 * closes the connection, since the stream position is then unknown. TLS settings live in one
 * process-wide context built from the CA file list, and replacing the list makes the next TLS
 * connection build a new one. A peer passes by a chain to those CAs or by a pinned fingerprint.
 */
#include "NetSocket.h"

#include "CvnsrvConstants.h"
#include "DebugPrintImpl.h"
#include "HeapUtil.h"
#include "Init.h"
#include "MsgDigest.h"
#include "PublicKey.h"
#include "VeskSecurity.h"
#include "RetCode.h"
#include "base64.h"
#include "obscure.h"
#include "openssl.private.h"

#include <cctype>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace cvnsrv {

namespace {

// Starts from the strong suites and removes those without a server certificate (aNULL) and those
// with RSA key transport (kRSA), which gives no forward secrecy. The list governs TLS 1.2 and
// below; TLS 1.3 suites are set by a different call.
const char kCipherList[] = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";
const char kUserAgent[] = "vorodovev/1.7.0.0 (VMware)";

// Guards both the CA file list and the context built from it, so the two change together. It is
// not recursive: code that already holds it must not call the functions below that lock it.
std::mutex s_caMutex;
std::vector<std::string> s_caFiles{constants::kNimoCaFile, constants::kBmcCaFile};
// The process's TLS client context, built on first use (under s_caMutex).
std::shared_ptr<SSL_CTX> s_tlsContext;

std::string trimmed(const std::string& s)
{
    // Narrows the range [b, e) from both ends, so " ab\r\n" gives b = 1, e = 3 and "ab", while a
    // string of spaces gives an empty one. The casts matter because isspace is undefined for
    // negative char values.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string rtrimmed(const std::string& s)
{
    // Leading white space is kept on purpose for the header parser, which sees the line as it was
    // sent apart from its end.
    size_t e = s.size();
    while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(0, e);
}

// A line of kHttpMaxLine bytes without its line feed did not fit one read.
bool overLong(const std::string& line)
{
    // The size test comes first, so back() is not called on an empty line. A line of full length
    // that does end in a line feed is complete and passes.
    return line.size() >= kHttpMaxLine && line.back() != '\n';
}

} // namespace

void SetTrustedCertificateFiles(const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> lock(s_caMutex);
    s_caFiles = files;
    // Connections open now keep their context; new ones load the new files.
    s_tlsContext.reset();
}

std::vector<std::string> GetTrustedCertificateFiles()
{
    std::lock_guard<std::mutex> lock(s_caMutex);
    return s_caFiles;
}

// ----- socket ----------------------------------------------------------------

class NetSocketImpl_OpenSSL : public NetSocket::ImplBase {
public:
    // A constructor cannot return a status, so the outcome of the library set-up is kept and
    // Connect reports it.
    NetSocketImpl_OpenSSL() : m_cryptoReady(crypto::Initialize() == 0) {}
    ~NetSocketImpl_OpenSSL() override { Close(); }

    bool IsOpen() override { return m_bio != nullptr; }

    void Close() override
    {
        if (m_bio) {
            // Frees the whole chain from the buffer down to the socket. The SSL object goes with
            // its BIO, so m_ssl is only cleared and must not be freed separately.
            OSSL(BIO_free_all)(m_bio);
            m_bio = nullptr;
            m_ssl = nullptr;
        }
    }

    int Connect(const char* host, int port, bool useTLS, CVNSRV_CREDENTIALS* credentials) override;

    int Read(void* buffer, size_t size, size_t* received) override
    {
        // Cleared before the checks, so a caller that ignores the status still sees no data.
        if (received)
            *received = 0;
        if (!m_bio)
            return CVNSRV_E_NOT_CONNECTED;
        int n = OSSL(BIO_read)(m_bio, buffer, static_cast<int>(size));
        if (n < 0) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::Read");
            return CVNSRV_E_IO;
        }
        // Zero bytes count as success here; it is for the caller to treat that as the end of the
        // stream, as readExactly does.
        if (received)
            *received = static_cast<size_t>(n);
        return 0;
    }

    int ReadLine(char* buffer, size_t size, size_t* received) override
    {
        if (received)
            *received = 0;
        // BIO_gets needs room for at least one character and the terminating zero, hence the
        // minimum of 2.
        if (!m_bio || !buffer || size < 2)
            return CVNSRV_E_IO;
        int n = OSSL(BIO_gets)(m_bio, buffer, static_cast<int>(size));
        if (n < 0) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::ReadLine");
            return CVNSRV_E_IO;
        }
        if (received)
            *received = static_cast<size_t>(n);
        return 0;
    }

    int ReadLine(std::string& line) override
    {
        // The extra byte holds the terminator, so a line can bring back kHttpMaxLine bytes of
        // text. overLong relies on this exact size to tell a cut line from a whole one.
        char buffer[kHttpMaxLine + 1];
        size_t received = 0;
        int status = ReadLine(buffer, sizeof buffer, &received);
        if (status) {
            line.clear();
            return status;
        }
        // An empty line with status 0 means the stream ended, because a blank line still carries
        // its line feed.
        line.assign(buffer, received);
        return 0;
    }

    int Write(const void* data, size_t size) override
    {
        if (!m_bio)
            return CVNSRV_E_NOT_CONNECTED;
        // BIO_write returns 0 for an empty write, which the test below would take for a failure.
        if (size == 0)
            return 0;
        int n = OSSL(BIO_write)(m_bio, data, static_cast<int>(size));
        // A short write is an error and is not resumed, so callers never have to track how much
        // went out. Success means the chain accepted the bytes; they may sit in the buffer until
        // Flush.
        if (n <= 0 || static_cast<size_t>(n) != size) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::Write");
            return CVNSRV_E_IO;
        }
        return 0;
    }

    int WriteString(const char* text) override
    {
        if (!m_bio)
            return CVNSRV_E_NOT_CONNECTED;
        if (!text || !*text)
            return 0;
        int n = OSSL(BIO_puts)(m_bio, text);
        if (n <= 0) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::WriteString");
            return CVNSRV_E_IO;
        }
        return 0;
    }

    int Flush() override
    {
        if (!m_bio)
            return CVNSRV_E_NOT_CONNECTED;
        // Pushes out what the buffer BIO has gathered. Without it the end of a request could stay
        // in memory while the caller waits for a reply.
        if (OSSL(BIO_ctrl)(m_bio, BIO_CTRL_FLUSH, 0, nullptr) <= 0) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::Flush");
            return CVNSRV_E_IO;
        }
        return 0;
    }

private:
    bool m_cryptoReady;
    bool m_useTLS = false;
    // The process's shared context, held while this socket may use it.
    std::shared_ptr<SSL_CTX> m_context;
    // Head of the chain and its owner; null means not connected, and IsOpen tests nothing else.
    BIO* m_bio = nullptr;
    // Borrowed from the chain, set only for TLS, and valid only as long as m_bio.
    SSL* m_ssl = nullptr;
};

namespace {

// TLS functions outside the library's import table, resolved once.
struct TlsExtras {
    // Each pointer can be null when the loaded library lacks the function, so callers test it
    // before use.
    decltype(&::X509_STORE_CTX_get0_cert) getLeaf = nullptr;
    decltype(&::X509_STORE_CTX_set_error) setError = nullptr;
    decltype(&::SSL_get0_param) sslParam = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) setIp = nullptr;
};

const TlsExtras& tlsExtras()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the lookups need no lock.
    static const TlsExtras extras = [] {
        TlsExtras e;
        e.getLeaf = reinterpret_cast<decltype(e.getLeaf)>(openssl::ResolveSymbol("X509_STORE_CTX_get0_cert"));
        e.setError = reinterpret_cast<decltype(e.setError)>(openssl::ResolveSymbol("X509_STORE_CTX_set_error"));
        e.sslParam = reinterpret_cast<decltype(e.sslParam)>(openssl::ResolveSymbol("SSL_get0_param"));
        e.setIp = reinterpret_cast<decltype(e.setIp)>(openssl::ResolveSymbol("X509_VERIFY_PARAM_set1_ip_asc"));
        return e;
    }();
    return extras;
}

// Gives the SHA-256 of the certificate's DER form as 64 upper-case hex digits without separators,
// or an empty string on failure.
std::string fingerprintOf(X509* cert)
{
    if (!cert || !OSSL(i2d_X509))
        return std::string();
    // With a null output the call only reports the encoded length, which sizes the buffer for the
    // second call.
    int length = OSSL(i2d_X509)(cert, nullptr);
    if (length <= 0)
        return std::string();
    std::vector<unsigned char> der(static_cast<size_t>(length));
    // i2d_X509 moves this pointer past the data it writes, so it is given a copy and not the
    // vector's own address.
    unsigned char* out = der.data();
    if (OSSL(i2d_X509)(cert, &out) != length)
        return std::string();
    uint8_t digest[32];
    if (crypto::_CreateMsgDigest(crypto::Algorithm::SHA256, der.data(), der.size(), digest, sizeof digest) != 0)
        return std::string();
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : digest) {
        // High half first: 0xAF becomes "AF". The pin file is compared as text, so it must use the
        // same order and letter case.
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// The fingerprint the channel pinned for the controller's own certificate.
std::string pinnedFingerprint()
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Failure to
    // open or read gives an empty string, which verifyPeer treats as no pin.
    int fd = ::open(veskdetail::GetPinFile(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char text[256] = {};
    // One byte less than the array is read, so at most 255 characters count; white space such as a
    // final newline is trimmed before the comparison.
    ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    return n > 0 ? trimmed(std::string(text, static_cast<size_t>(n))) : std::string();
}

// A chain none of the controller's CAs vouches for still passes when its
// certificate is the one the channel pinned for the controller.
int verifyPeer(int ok, X509_STORE_CTX* store)
{
    // OpenSSL calls this as it checks the chain, with ok already set to its own verdict. A good
    // verdict passes unchanged, so the pin file is read only after a failure.
    if (ok)
        return 1;
    const TlsExtras& tls = tlsExtras();
    if (!tls.getLeaf || !tls.setError)
        return 0;
    const std::string pinned = pinnedFingerprint();
    // The test for an empty pin is essential: fingerprintOf also returns an empty string when it
    // fails, and two empty strings would compare equal.
    if (pinned.empty() || fingerprintOf(tls.getLeaf(store)) != pinned)
        return 0;
    // Returning 1 lets the handshake go on but leaves the recorded error in place. It has to be
    // cleared as well, because Connect reads the verify result after the handshake and would
    // refuse the peer.
    tls.setError(store, X509_V_OK);
    return 1;
}

// Builds the process's TLS client context: the controller's CA files only,
// not the system's bundle, so that a public CA's certificate for the
// controller's name does not pass. Called under s_caMutex.
std::shared_ptr<SSL_CTX> buildTlsContext()
{
    // TLS_client_method is the newer name; older libraries offer the same version-flexible method
    // as SSLv23_client_method.
    const SSL_METHOD* method = OSSL(TLS_client_method)      ? OSSL(TLS_client_method)()
                               : OSSL(SSLv23_client_method) ? OSSL(SSLv23_client_method)()
                                                            : nullptr;
    if (!method || !OSSL(X509_STORE_new) || !OSSL(X509_STORE_free))
        return nullptr;
    // The deleter is tied to the context from the start, so the early returns below release it
    // too.
    std::shared_ptr<SSL_CTX> context(OSSL(SSL_CTX_new)(method), [](SSL_CTX* c) { OSSL(SSL_CTX_free)(c); });
    if (!context)
        return nullptr;
    OSSL(SSL_CTX_set_cipher_list)(context.get(), kCipherList);
    // SSL 2 and 3 off: nothing below TLS 1.0 (compression is off by default).
    OSSL(SSL_CTX_ctrl)(context.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_VERSION, nullptr);
    X509_STORE* store = OSSL(X509_STORE_new)();
    if (!store)
        return nullptr;
    if (OSSL(X509_STORE_load_locations)) {
        // Each failed load takes an error off OpenSSL's queue, so that the entry is not reported
        // later as the cause of some other failure.
        for (const std::string& file : s_caFiles)
            if (!file.empty() && OSSL(X509_STORE_load_locations)(store, file.c_str(), nullptr) != 1)
                OSSL(ERR_get_error)(); // a missing CA file is not an error
    }
    // set1: the context takes its own reference.
    bool ok = OSSL(SSL_CTX_ctrl)(context.get(), SSL_CTRL_SET_VERIFY_CERT_STORE, 1, store) == 1;
    // Drops the reference from X509_STORE_new whether or not the context accepted the store; after
    // success the context's own reference keeps it alive.
    OSSL(X509_STORE_free)(store);
    if (!ok)
        return nullptr;
    OSSL(SSL_CTX_set_verify)(context.get(), SSL_VERIFY_PEER, &verifyPeer);
    return context;
}

std::shared_ptr<SSL_CTX> sharedTlsContext()
{
    std::lock_guard<std::mutex> lock(s_caMutex);
    // A failed build leaves the pointer null, so the next TLS connection tries again. Callers get
    // a shared reference, which outlives a later reset by SetTrustedCertificateFiles.
    if (!s_tlsContext)
        s_tlsContext = buildTlsContext();
    return s_tlsContext;
}

} // namespace

// Builds the chain, sets the target and, for TLS, the expected peer name and client certificate,
// and only then starts the connection. That order matters because the handshake uses these
// settings. Failures after the chain exists go through Close, so the object can be used for
// another attempt.
int NetSocketImpl_OpenSSL::Connect(const char* host, int port, bool useTLS, CVNSRV_CREDENTIALS* credentials)
{
    if (!m_cryptoReady)
        return CVNSRV_E_NOT_SUPPORTED;
    // An open chain must be closed first; overwriting m_bio would leak it.
    if (m_bio)
        return CVNSRV_E_INVALID_OPERATION;
    if (!host || !*host || port == 0) {
        DEBUG_PRINT(DBG_DETAIL, "NetSocket::Connect: Invalid host/port\n");
        return CVNSRV_E_INVALID_PARAMETER;
    }
    // Port 443 implies TLS even when the caller passes false: port 443 with false is encrypted,
    // port 80 with false is not.
    m_useTLS = useTLS || port == 443;
    if (m_useTLS) {
        m_context = sharedTlsContext();
        if (!m_context)
            return CVNSRV_E_FAIL;
    }

    // The buffer sits on top because ReadLine needs BIO_gets, which an SSL BIO does not provide by
    // itself. It also joins small writes.
    BIO* buffer = OSSL(BIO_new)(OSSL(BIO_f_buffer)());
    if (!buffer)
        return CVNSRV_E_FAIL;
    BIO* connect = m_useTLS ? OSSL(BIO_new_ssl_connect)(m_context.get()) : OSSL(BIO_new_connect)(host);
    if (!connect) {
        // The buffer is not yet part of m_bio here, so Close would not free it.
        OSSL(BIO_free)(buffer);
        DEBUG_PRINT(DBG_DETAIL, "NetSocket::Connect: BIO_new_connect failed\n");
        crypto::DebugPrintCryptoErrorMsg("BIO_new_connect");
        return CVNSRV_E_CANT_CONNECT;
    }
    // From here m_bio owns both parts, and one Close releases them.
    m_bio = OSSL(BIO_push)(buffer, connect);
    std::string portText = std::to_string(port);
    // The last number but one selects what is set: 0 for the host, 1 for the port. The TLS chain
    // was created without a host, so it learns its target only here.
    OSSL(BIO_ctrl)(m_bio, BIO_C_SET_CONNECT, 0, const_cast<char*>(host));
    OSSL(BIO_ctrl)(m_bio, BIO_C_SET_CONNECT, 1, const_cast<char*>(portText.c_str()));

    if (m_useTLS) {
        OSSL(BIO_ctrl)(connect, BIO_C_GET_SSL, 0, reinterpret_cast<char*>(&m_ssl));
        if (!m_ssl) {
            Close();
            return CVNSRV_E_FAIL;
        }
        if (!IsNumericIPAddress(host)) {
            // Sends the host name in the handshake (SNI) so that a server with several
            // certificates can choose. SNI is defined for DNS names only, so numeric addresses
            // skip it.
            OSSL(SSL_ctrl)(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
            // The expected name belongs to this connection, not to the shared context, so a
            // wrong name fails the handshake like an unknown CA does.
            const TlsExtras& tls = tlsExtras();
            // If the name check cannot be set up, the connection is refused instead of going ahead
            // without it. Length 0 means the host is a zero-terminated string.
            if (!tls.sslParam || !OSSL(X509_VERIFY_PARAM_set1_host) ||
                OSSL(X509_VERIFY_PARAM_set1_host)(tls.sslParam(m_ssl), host, 0) != 1) {
                Close();
                return CVNSRV_E_FAIL;
            }
        } else {
            // A numeric address must be one of the certificate's IP entries.
            const TlsExtras& tls = tlsExtras();
            if (tls.sslParam && tls.setIp && tls.setIp(tls.sslParam(m_ssl), host) != 1) {
                Close();
                return CVNSRV_E_FAIL;
            }
        }
        // The client certificate and key go on this connection's SSL object. Putting them on the
        // shared context would offer them on every other TLS connection of the process.
        if (credentials && credentials->Type == CVNSRV_CRED_PUBLIC_KEY && credentials->KeyContext) {
            X509* cert = credentials->KeyContext->GetInternalCertificate();
            EVP_PKEY* key = credentials->KeyContext->GetInternalPrivateKey();
            if (cert)
                OSSL(SSL_use_certificate)(m_ssl, cert);
            if (key)
                OSSL(SSL_use_PrivateKey)(m_ssl, key);
        }
    }

    // One call does the name lookup, the TCP connect and, for TLS, the handshake, during which
    // verifyPeer may run.
    if (OSSL(BIO_ctrl)(m_bio, BIO_C_DO_STATE_MACHINE, 0, nullptr) <= 0) {
        DEBUG_PRINT(DBG_DETAIL, m_useTLS ? "NetSocket::Connect: BIO_do_handshake failed\n"
                                         : "NetSocket::Connect: BIO_do_connect failed\n");
        crypto::DebugPrintCryptoErrorMsg(m_useTLS ? "BIO_do_handshake" : "BIO_do_connect");
        Close();
        return CVNSRV_E_CANT_CONNECT;
    }
    // The state machine of an SSL connect BIO runs the handshake too; make sure
    // the peer was verified before a request goes out.
    if (m_useTLS && OSSL(SSL_get_verify_result)(m_ssl) != X509_V_OK) {
        DEBUG_PRINT(DBG_DETAIL, "NetSocket::Connect: BIO_do_handshake failed\n");
        Close();
        return CVNSRV_E_CANT_CONNECT;
    }
    return 0;
}

NetSocket::NetSocket() : m_impl(new NetSocketImpl_OpenSSL) {}

NetSocket::~NetSocket()
{
    delete m_impl;
}

// ----- HTTP client -----------------------------------------------------------

class HttpClientImplCommon : public HttpClient::ImplBase {
public:
    HttpClientImplCommon() : m_cryptoReady(crypto::Initialize() == 0) {}
    ~HttpClientImplCommon() override { FreeLoadedCredentials(&m_credentials); }

    int UseCredentials(CVNSRV_CREDENTIALS* credentials) override
    {
        // The old credentials are released before the argument is checked, so a null argument
        // still drops them, although it returns an error.
        FreeLoadedCredentials(&m_credentials);
        if (!credentials)
            return CVNSRV_E_INVALID_PARAMETER;
        return ProcessCredentials(credentials, &m_credentials);
    }

    // Only records where to go and with which credentials; no network traffic happens until
    // SendRequest.
    int Connect(const URL* url) override
    {
        if (!m_cryptoReady)
            return CVNSRV_E_NOT_SUPPORTED;
        if (!url || url->host.empty())
            return CVNSRV_E_INVALID_SERVER_NAME;
        if (!url->userName.empty()) {
            CVNSRV_CREDENTIALS basic;
            basic.Type = CVNSRV_CRED_USER_PASSWORD;
            // The struct borrows the URL's strings for the length of the call. The wipe below
            // clears only the struct's own fields, not the text they point to.
            basic.UserName = const_cast<char*>(url->userName.c_str());
            basic.Password = const_cast<char*>(url->password.c_str());
            int status = UseCredentials(&basic);
            SecureZeroMemory(&basic, sizeof basic);
            if (status)
                return status;
        }
        if (url->scheme.empty() || EqualsNoCase(url->scheme, "https"))
            m_useTLS = true;
        else if (EqualsNoCase(url->scheme, "http"))
            m_useTLS = false;
        else
            return CVNSRV_E_INVALID_FORMAT;
        // Port 0 means none was given: https, or no scheme at all, gives 443 and http gives 80,
        // while an explicit 8443 is kept.
        m_port = url->port ? url->port : (m_useTLS ? 443 : 80);
        m_host = url->host;
        return 0;
    }

    void AddRequestHeader(const char* name, const char* value) override { m_extraHeaders.AddHeader(name, value, true); }

protected:
    bool m_cryptoReady;
    bool m_useTLS = false;
    int m_port = 0;
    std::string m_host;
    CVNSRV_CREDENTIALS m_credentials;
    HttpHeaders m_extraHeaders;
};

class HttpClientImpl : public HttpClientImplCommon {
public:
    ~HttpClientImpl() override { Close(); }

    int Connect(const URL* url) override
    {
        if (!m_cryptoReady)
            return CVNSRV_E_NOT_SUPPORTED;
        int status = HttpClientImplCommon::Connect(url);
        if (status == 0)
            m_targetSet = true;
        return status;
    }

    void Close() override
    {
        if (m_socket.IsOpen()) {
            m_socket.Impl()->Close();
            DEBUG_PRINT(DBG_INFO, "HttpClient::Close: Connection closed\n");
        }
    }

    int SendRequest(const HttpRequest* request) override;
    int ReceiveResponse(HttpResponse* response) override;

private:
    // Ends an exchange that broke half way. Unsent or unread bytes would otherwise be mixed into
    // the next request or reply on the same connection.
    int fail(int status)
    {
        Close();
        return status;
    }
    int readExactly(size_t length, std::string& body);
    int receiveStatus(HttpResponse* response);
    int receiveHeaders(HttpResponse* response);
    int receiveBody(HttpResponse* response);

    NetSocket m_socket;
    bool m_targetSet = false;
    // True from a fully sent request until ReceiveResponse is called; it makes the two calls
    // alternate.
    bool m_responsePending = false;
};

// Opens the connection if needed, then writes the request line, headers, blank line and body, and
// flushes once at the end. A failed connect returns directly, while later failures go through fail
// because part of the request may already be out.
int HttpClientImpl::SendRequest(const HttpRequest* request)
{
    if (!m_cryptoReady)
        return CVNSRV_E_NOT_SUPPORTED;
    if (!m_targetSet)
        return CVNSRV_E_NOT_CONNECTED;
    if (m_responsePending)
        return CVNSRV_E_INVALID_OPERATION;
    if (!request)
        return CVNSRV_E_INVALID_PARAMETER;
    NetSocket::ImplBase* socket = m_socket.Impl();
    if (!socket->IsOpen()) {
        DEBUG_PRINT(DBG_INFO, "HttpClient::SendRequest: Connecting to %s:%d\n", m_host.c_str(), m_port);
        // Only a public-key credential matters to the TLS layer. The password and token kinds
        // travel as headers further down.
        CVNSRV_CREDENTIALS* certificate =
            (m_useTLS && m_credentials.Type == CVNSRV_CRED_PUBLIC_KEY) ? &m_credentials : nullptr;
        int status = socket->Connect(m_host.c_str(), m_port, m_useTLS, certificate);
        m_socket.SetStatus(status);
        if (status)
            return status;
    }

    std::string method = request->method;
    for (char& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = method + " " + request->path + " HTTP/1.1\r\n";
    DEBUG_PRINT(DBG_INFO, "HttpClient::SendRequest: %s %s\n", method.c_str(), request->path.c_str());
    int status = socket->Write(line.data(), line.size());
    if (status) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::SendRequest: Socket write failed (req)\n");
        return fail(status);
    }

    HttpHeaders headers;
    headers.AddHeader("Host", m_host.c_str(), true);
    headers.AddHeader("Accept", "*/*", true);
    headers.AddHeader("Accept-Encoding", "identity", true);
    headers.AddHeader("Connection", "Keep-Alive", true);
    headers.AddHeader("User-Agent", kUserAgent, true);
    if (!request->body.empty()) {
        // Both headers depend on a body being there, so a request without one sends no
        // Content-Length.
        headers.AddHeader("Content-Type", "application/octet-string", true);
        headers.AddHeader("Content-Length", std::to_string(request->body.size()).c_str(), true);
    }

    if (m_credentials.Type == CVNSRV_CRED_USER_PASSWORD_ENCODED) {
        char* user = DecodeCredentialData(m_credentials.UserName);
        char* password = DecodeCredentialData(m_credentials.Password);
        if (!user || !password) {
            FreeCredentialDataBuffer(user);
            FreeCredentialDataBuffer(password);
            DEBUG_PRINT(DBG_ERROR, "HttpClient::SendRequest: Invalid credential encoding\n");
            // The request line has already been written, so the connection cannot be kept for
            // another request.
            return fail(-8);
        }
        // Basic authentication joins name and password with a colon before Base64. The joined
        // text, the encoded text and the header value are each wiped after use.
        std::string pair = std::string(user) + ":" + password;
        FreeCredentialDataBuffer(user);
        FreeCredentialDataBuffer(password);
        char* encoded = Base64Encode(pair.data(), pair.size(), nullptr);
        SecureZeroMemory(&pair[0], pair.size());
        std::string value = std::string("Basic ") + (encoded ? encoded : "");
        if (encoded) {
            SecureZeroMemory(encoded, std::strlen(encoded));
            ufree(encoded);
        }
        headers.AddHeader("Authorization", value.c_str(), true);
        SecureZeroMemory(&value[0], value.size());
    } else if (m_credentials.Type == CVNSRV_CRED_SESSION_TOKEN) {
        // strnlen stops at the array's size, so a token that fills the field without a terminating
        // zero is not read past its end.
        std::string token(m_credentials.Token, strnlen(m_credentials.Token, CVNSRV_MAX_TOKEN));
        headers.AddHeader("X-Auth-Token", token.c_str(), true);
    }

    // Client-wide headers are merged before those of the single request; keep this order, since
    // both may carry the same name.
    headers.MergeHeaders(&m_extraHeaders);
    headers.MergeHeaders(&request->headers);

    std::string lines;
    headers.GetHeaderLines(lines);
    status = socket->Write(lines.data(), lines.size());
    if (status == 0)
        status = socket->Write("\r\n", 2);
    // Wiped because the lines can contain credentials, and before the status is tested so that the
    // failure path clears them too.
    if (!lines.empty())
        SecureZeroMemory(&lines[0], lines.size());
    if (status) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::SendRequest: Socket write failed (headers)\n");
        return fail(status);
    }
    if (!request->body.empty()) {
        status = socket->Write(request->body.data(), request->body.size());
        if (status) {
            DEBUG_PRINT(DBG_ERROR, "HttpClient::SendRequest: Socket write failed (body)\n");
            return fail(status);
        }
    }
    status = socket->Flush();
    if (status) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::SendRequest: Socket flush failed\n");
        return fail(status);
    }
    // Set only after the flush succeeded, so a failed send does not leave a reply to wait for.
    m_responsePending = true;
    return 0;
}

int HttpClientImpl::receiveStatus(HttpResponse* response)
{
    std::string line;
    int status = m_socket.Impl()->ReadLine(line);
    if (status) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
        return status;
    }
    if (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
        return CVNSRV_E_INVALID_FORMAT;
    }
    if (overLong(line)) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
        return CVNSRV_E_INVALID_FORMAT;
    }
    // The prefix check has shown that at least 9 characters exist, so substr cannot throw. Four
    // characters are taken, not three, so that an overlong code is noticed: "200 " stops at the
    // space and gives 200, while "2000" gives 2000 and is refused.
    std::string code = line.substr(9, 4);
    int value = 0;
    size_t i = 0;
    while (i < code.size() && std::isdigit(static_cast<unsigned char>(code[i])) && value < 10000)
        value = value * 10 + (code[i++] - '0');
    if (i == 0 || value < 100 || value > 999) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
        return CVNSRV_E_INVALID_FORMAT;
    }
    response->status = value;
    // For "HTTP/1.1 200 OK\r\n" the text from position 13 is "OK\r\n", trimmed to "OK". A reply
    // without a reason phrase gives an empty text.
    response->statusText = line.size() > 13 ? trimmed(line.substr(13)) : std::string();
    if (value < 200 || value > 299)
        DEBUG_PRINT(DBG_DETAIL, "HttpClient::ReceiveResponseStatus: %d %s\n", value, response->statusText.c_str());
    return 0;
}

int HttpClientImpl::receiveHeaders(HttpResponse* response)
{
    int count = 0;
    for (;;) {
        std::string raw;
        int status = m_socket.Impl()->ReadLine(raw);
        if (status) {
            DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
            return status;
        }
        if (raw.empty()) {
            // End of stream before the empty line.
            DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
            return CVNSRV_E_IO;
        }
        // A header line that does not fit one read is refused whole: taking
        // its rest as a further header would let a value smuggle headers in.
        if (overLong(raw)) {
            DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Invalid header: %.64s\n", raw.c_str());
            return CVNSRV_E_INVALID_FORMAT;
        }
        std::string line = rtrimmed(raw);
        // The blank line is "\r\n" on the wire, so it is empty only after trimming. The raw line
        // was tested earlier to tell it from the end of the stream.
        if (line.empty())
            break;
        size_t colon = line.find(':');
        // Position 0 would mean a header without a name. Only the first colon splits the line, so
        // a value such as "a:b" stays whole.
        if (colon == std::string::npos || colon == 0) {
            DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n", line.c_str());
            return CVNSRV_E_INVALID_FORMAT;
        }
        response->headers.append(line.substr(0, colon).c_str(), line.substr(colon + 1).c_str());
        ++count;
    }
    DEBUG_PRINT(DBG_DETAIL, "HttpClient::ReceiveResponseHeaders: Received %d headers\n", count);
    return 0;
}

int HttpClientImpl::readExactly(size_t length, std::string& body)
{
    char buffer[16384];
    while (length > 0) {
        // Never asks for more than is still due, so bytes of the next reply stay in the stream.
        // With full reads, 40000 bytes arrive as 16384, 16384 and 7232.
        size_t want = length < sizeof buffer ? length : sizeof buffer;
        size_t received = 0;
        int status = m_socket.Impl()->Read(buffer, want, &received);
        if (status)
            return status;
        // The stream ended before the promised length, so the body is incomplete and counts as an
        // error.
        if (received == 0)
            return CVNSRV_E_IO;
        body.append(buffer, received);
        length -= received;
    }
    return 0;
}

int HttpClientImpl::receiveBody(HttpResponse* response)
{
    int status = 0;
    // A chunked body carries its own lengths, so Content-Length is looked at only when this test
    // fails.
    if (response->headers.GetHeader("Transfer-Encoding") == "chunked") {
        for (;;) {
            std::string line;
            status = m_socket.Impl()->ReadLine(line);
            if (status == 0 && (line.empty() || overLong(line)))
                status = line.empty() ? CVNSRV_E_IO : CVNSRV_E_INVALID_FORMAT;
            if (status)
                break;
            char* end = nullptr;
            // Chunk sizes are hexadecimal: "1A\r\n" means 26 bytes. Parsing stops at the first
            // other character, so an extension after a semicolon is ignored.
            unsigned long long size = std::strtoull(line.c_str(), &end, 16);
            if (end == line.c_str()) {
                status = -3;
                break;
            }
            // The size is tested alone first because the sum could wrap: 10 bytes held plus a size
            // of 2^64 - 5 would come out as 5.
            if (size > kHttpMaxBodySize || response->body.size() + size > kHttpMaxBodySize) {
                status = -3;
                break;
            }
            if (size)
                status = readExactly(static_cast<size_t>(size), response->body);
            if (status)
                break;
            // Takes the line end that follows the chunk's data. After the zero-size chunk the same
            // read takes the blank line that closes the body.
            std::string after;
            status = m_socket.Impl()->ReadLine(after);
            if (status)
                break;
            if (size == 0)
                break;
        }
    } else {
        std::string text = response->headers.GetHeader("Content-Length");
        unsigned long long length = 0;
        // strtoull would accept "-1" and turn it into a huge number, so the text must begin with a
        // digit; otherwise the length stays 0 and no body is read. A number too large for the type
        // becomes the maximum value and fails the limit below.
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
            length = std::strtoull(text.c_str(), nullptr, 10);
        if (length > kHttpMaxBodySize)
            return CVNSRV_E_INVALID_FORMAT;
        status = readExactly(static_cast<size_t>(length), response->body);
    }
    if (status) {
        DEBUG_PRINT(DBG_ERROR, "HttpClient::ReceiveResponseBody: Socket read failed\n");
        return status;
    }
    DEBUG_PRINT(DBG_DETAIL, "HttpClient::ReceiveResponseBody: Received %lu bytes\n",
                static_cast<unsigned long>(response->body.size()));
    return 0;
}

int HttpClientImpl::ReceiveResponse(HttpResponse* response)
{
    if (response)
        response->Clear();
    if (!m_cryptoReady)
        return CVNSRV_E_NOT_SUPPORTED;
    if (!m_responsePending)
        return CVNSRV_E_INVALID_OPERATION;
    // Cleared before anything can fail, so an error here does not block the next SendRequest.
    m_responsePending = false;
    if (!m_socket.IsOpen())
        return CVNSRV_E_NOT_CONNECTED;
    // Without a place to store it the reply would stay unread in the stream, so the connection is
    // closed.
    if (!response)
        return fail(-2);
    int status = receiveStatus(response);
    if (status == 0)
        status = receiveHeaders(response);
    if (status == 0)
        status = receiveBody(response);
    if (status)
        return fail(status);
    // The connection is kept only when the server says Keep-Alive in so many words. Otherwise it
    // is closed, and the next SendRequest opens a new one to the recorded target.
    if (!EqualsNoCase(response->headers.GetHeader("Connection"), "Keep-Alive"))
        Close();
    return 0;
}

HttpClient::HttpClient() : m_impl(new HttpClientImpl) {}

HttpClient::~HttpClient()
{
    delete m_impl;
}

} // namespace cvnsrv
