/*
 * Speaks to nimo-sim as a raw client, over its device files and over TLS, so tests can build
 * packets and replies byte by byte. RawDevice moves whole packets; SecureChannel adds key
 * agreement, sealing and login on top. The order is fixed: agree() sets the key, nonces and
 * kaHash, a login then fills sessionId, and seal() appends that id to later encrypted requests.
 * TlsConnection gathers decrypted bytes in buf, from which reply() cuts one HTTP message at a time
 * for HttpReply::parse(). NimoSimTest gives each test its own folder, seed and process.
 */
#include "nimosimclient.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <strings.h>

namespace nimotest
{

// Little-endian: the bytes 34 12 give 0x1234. Reading past the end gives 0, as u32() does, so
// callers check the size first where a real 0 matters.
uint16_t u16(const Bytes& b, size_t o)
{
    return o + 2 <= b.size() ? uint16_t(b[o] | b[o + 1] << 8) : 0;
}

uint32_t u32(const Bytes& b, size_t o)
{
    return o + 4 <= b.size() ? uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
                                   uint32_t(b[o + 3]) << 24
                             : 0;
}

// The setters do not grow the packet; the offset and the value's width must fit in it.
void set16(Bytes& b, size_t o, uint16_t v)
{
    b[o] = uint8_t(v);
    b[o + 1] = uint8_t(v >> 8);
}

void set32(Bytes& b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[o + i] = uint8_t(v >> (8 * i));
}

// Writes no terminator. In a packet() buffer the zero fill ends the text, as long as it is shorter
// than its field.
void setText(Bytes& b, size_t o, const std::string& s)
{
    std::memcpy(b.data() + o, s.data(), s.size());
}

std::string text(const Bytes& b, size_t o, size_t width)
{
    std::string s;
    for (size_t i = 0; i < width && o + i < b.size() && b[o + i]; ++i)
        s.push_back(char(b[o + i]));
    return s;
}

// Lays out the 8-byte header shared by requests and replies: length at 0, sequence at 2, command
// at 4, service at 6, flags at 7. The body starts at 8, so len must be at least 8.
Bytes packet(size_t len, uint16_t seq, uint16_t cmd, uint8_t service, uint8_t flags)
{
    Bytes p(len, 0);
    set16(p, 0, uint16_t(len));
    set16(p, 2, seq);
    set16(p, 4, cmd);
    p[6] = service;
    p[7] = flags;
    return p;
}

bool encryptedKind(const Bytes& p)
{
    if (p.size() < 8 || p[6] != 0)
        return false;
    // The top bit is left out of the comparison, so 0x8140 counts as 0x0140. The two key agreement
    // commands, 0x0140 and 0x0141, must travel in plain form, since no key exists before them.
    uint16_t c = u16(p, 4) & 0x7FFF;
    return c != 0x0140 && c != 0x0141 && c != 0x0FFF && c != 0x0002;
}

int RawDevice::open(const std::string& path)
{
    // A close is finished by the driver shortly after close() returns.
    for (int i = 0; i < 200; ++i)
    {
        // Only EBUSY is tried again, up to 200 times 5 ms apart, about a second in all; another
        // error ends the loop and is returned.
        fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0 || errno != EBUSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd >= 0 ? 0 : errno;
}

void RawDevice::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int RawDevice::send(const Bytes& p)
{
    ssize_t n = ::write(fd, p.data(), p.size());
    // A short write sets no errno, so it is reported as EIO.
    return n == ssize_t(p.size()) ? 0 : (n < 0 ? errno : EIO);
}

// Takes one packet with a single read of up to 4096 bytes. An empty result has its reason in err:
// EAGAIN when nothing came in time, or the errno of the read.
Bytes RawDevice::recv(int timeoutMs, int* err)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
    {
        if (err)
            *err = EAGAIN;
        return {};
    }
    Bytes b(4096);
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n < 0)
    {
        if (err)
            *err = errno;
        return {};
    }
    b.resize(size_t(n));
    if (err)
        *err = 0;
    return b;
}

Bytes RawDevice::exchange(const Bytes& req, int timeoutMs)
{
    if (send(req) != 0)
        return {};
    return recv(timeoutMs);
}

// Counts in the last four nonce bytes, little-endian, and leaves the first eight alone: FF 00 00
// 00 becomes 00 01 00 00.
void bump(uint8_t* nonce)
{
    uint32_t c =
        uint32_t(nonce[8]) | uint32_t(nonce[9]) << 8 | uint32_t(nonce[10]) << 16 | uint32_t(nonce[11]) << 24;
    ++c;
    for (int i = 0; i < 4; ++i)
        nonce[8 + i] = uint8_t(c >> (8 * i));
}

bool gcm(bool enc, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out,
         uint8_t* tag)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce, enc) == 1;
    // For decryption the expected tag has to be set before the final step, which is where it is
    // checked. The plain text is already in out by then, so only the result tells whether it is
    // genuine.
    if (ok && !enc)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    if (ok && len)
        ok = EVP_CipherUpdate(c, out, &n, in, int(len)) == 1;
    if (ok)
        ok = EVP_CipherFinal_ex(c, out + n, &m) == 1;
    if (ok && enc)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

Bytes digest(const EVP_MD* md, const Bytes& in)
{
    // Room for SHA-512, the longest digest used here; cut to the real length below.
    Bytes out(64);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

SecureChannel::~SecureChannel()
{
    X509_free(cert);
    EVP_PKEY_free(ours);
}

// Agrees on a session key in two exchanges. Returns 0 on success, 0xFFFFFFFF when the first reply
// is short or refused, 0xFFFFFFFE when the second is short, and otherwise the status of the second
// reply. keyed is set last, so a first agreement that fails leaves the channel sending plain
// packets.
uint32_t SecureChannel::agree(bool ecdh)
{
    Bytes req = packet(10, 0xFF03, 0x0140, 0, 1);
    set16(req, 8, 1);
    Bytes r = exchange(req);
    if (r.size() < 3602 || u32(r, 8) != 0)
        return 0xFFFFFFFF;
    // Each variable field follows its own 16-bit length: the certificate at 14 has its length at
    // 12, the point at 3088 at 3086, the signature at 3346 at 3344.
    Bytes der(r.begin() + 14, r.begin() + 14 + u16(r, 12));
    const unsigned char* p = der.data();
    X509_free(cert);
    cert = d2i_X509(nullptr, &p, long(der.size()));
    Bytes point(r.begin() + 3088, r.begin() + 3088 + u16(r, 3086));
    Bytes sig(r.begin() + 3346, r.begin() + 3346 + u16(r, 3344));
    // The signature covers the key agreement point, which ties it to the certificate's key. A
    // mismatch does not end the agreement; it is left in signatureOk for the caller to look at.
    signatureOk = verify(X509_get0_pubkey(cert), EVP_sha512(), digest(EVP_sha512(), point), sig);

    Bytes ka = packet(901, 0xFF04, 0x0141, 0, 1);
    RAND_bytes(sendNonce, 12);
    // The last four bytes are the counter that bump() raises, so it starts from 0.
    std::memset(sendNonce + 8, 0, 4);
    std::memcpy(ka.data() + 884, sendNonce, 12);
    if (ecdh)
    {
        EVP_PKEY_free(ours);
        ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        unsigned char* pub = nullptr;
        // The encoded P-384 point is 97 bytes: a format byte and two coordinates of 48.
        size_t n = EVP_PKEY_get1_encoded_public_key(ours, &pub);
        set16(ka, 8, uint16_t(n));
        std::memcpy(ka.data() + 10, pub, n);
        OPENSSL_free(pub);
        Bytes secret = ecdhSecret(point);
        deriveKey(secret);
        ka[900] = 1;
    }
    else
    {
        // Without ECDH this side chooses the session key itself. It is encrypted with AES under a
        // one-time wrapping key, and that key with the RSA key of the certificate, so only the
        // holder of the private key can get at it.
        RAND_bytes(key, 32);
        uint8_t wrap[32], iv[16];
        RAND_bytes(wrap, 32);
        RAND_bytes(iv, 16);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n1 = 0, n2 = 0;
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, wrap, iv);
        EVP_EncryptUpdate(c, ka.data() + 286, &n1, key, 32);
        EVP_EncryptFinal_ex(c, ka.data() + 286 + n1, &n2);
        EVP_CIPHER_CTX_free(c);
        // The 32-byte key fills two AES blocks and the padding adds a third: 32 + 16 = 48 bytes.
        set16(ka, 284, uint16_t(n1 + n2));
        std::memcpy(ka.data() + 266, iv, 16);
        EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
        // Capacity on the way in, real length on the way out. 256 bytes from offset 10 end at 266,
        // exactly where the IV begins.
        size_t out = 256;
        EVP_PKEY_encrypt_init(e);
        EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(e, ka.data() + 10, &out, wrap, 32);
        EVP_PKEY_CTX_free(e);
        set16(ka, 8, uint16_t(out));
    }
    Bytes kr = exchange(ka);
    if (kr.size() < 28)
        return 0xFFFFFFFE;
    if (u32(kr, 8) != 0)
        return u32(kr, 8);
    std::memcpy(recvNonce, kr.data() + 12, 12);
    // The hash covers the request's body (bytes 8..900) and the reply's 20 bytes after its header.
    Bytes h(893 + 20);
    // certLogin() signs this hash, so a certificate login is bound to the two messages of this
    // agreement.
    std::memcpy(h.data(), ka.data() + 8, 893);
    std::memcpy(h.data() + 893, kr.data() + 8, 20);
    kaHash = digest(EVP_sha384(), h);
    keyed = true;
    return 0;
}

Bytes SecureChannel::call(const Bytes& plain, int timeoutMs)
{
    if (send(seal(plain)) != 0)
        return {};
    Bytes r = recv(timeoutMs);
    return unseal(r);
}

// Turns a plain packet into its wire form: header in the clear, then body and session id
// encrypted, then the 16-byte tag. A 268-byte login grows by 32 to 300 and by the tag to 316,
// which is also the length written in the header. Packets sent before the key exists, or of a
// plain kind, pass through unchanged.
Bytes SecureChannel::seal(const Bytes& plain)
{
    if (!keyed || !encryptedKind(plain))
        return plain;
    Bytes p = plain;
    p[7] |= 1;
    p.insert(p.end(), sessionId, sessionId + 32);
    Bytes w(p.size() + 16);
    std::memcpy(w.data(), p.data(), 8);
    set16(w, 0, uint16_t(p.size() + 16));
    gcm(true, key, sendNonce, p.data() + 8, p.size() - 8, w.data() + 8, w.data() + p.size());
    // One step per sealed packet: GCM must not meet the same nonce twice under one key, and the
    // receiver's counter has to stay level with this one.
    bump(sendNonce);
    return w;
}

// Reverses seal() for a reply: a 72-byte packet comes back as 56 bytes with its header length
// corrected. The content is returned even when the tag does not match, so tagOk has to be read as
// well; it is true for packets that were not encrypted.
Bytes SecureChannel::unseal(const Bytes& r)
{
    tagOk = true;
    if (!keyed || !encryptedKind(r) || r.size() < 24)
        return r;
    Bytes out(r.size() - 16);
    std::memcpy(out.data(), r.data(), 8);
    set16(out, 0, uint16_t(out.size()));
    Bytes tag(r.end() - 16, r.end());
    tagOk = gcm(false, key, recvNonce, r.data() + 8, out.size() - 8, out.data() + 8, tag.data());
    bump(recvNonce);
    return out;
}

uint32_t SecureChannel::login(const std::string& user, const std::string& password)
{
    Bytes p = packet(268, 0xFF05, 0x0078, 0, 1);
    // The user name and the password each have a field of 128 bytes, 12 to 139 and 140 to 267.
    setText(p, 12, user);
    setText(p, 140, password);
    Bytes r = call(p);
    // A refusal may come as a shorter packet or under another command; its status at offset 8 is
    // still passed on when the packet reaches that far.
    if (r.size() < 56 || u16(r, 4) != 0x0078)
        return r.size() >= 12 ? u32(r, 8) : 0xFFFFFFFF;
    if (u32(r, 8) == 0)
        std::memcpy(sessionId, r.data() + 24, 32);
    privileges = u32(r, 20);
    return u32(r, 8);
}

// Both arguments are paths of PEM files, not their content. agree() must have succeeded first,
// because its kaHash is what gets signed.
uint32_t SecureChannel::certLogin(const std::string& certPem, const std::string& keyPem)
{
    FILE* f = std::fopen(certPem.c_str(), "r");
    X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    f = std::fopen(keyPem.c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    Bytes p = packet(3600, 0xFF07, 0x014A, 0, 1);
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    set32(p, 16, uint32_t(n));
    std::memcpy(p.data() + 536, der, size_t(n));
    OPENSSL_free(der);
    EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(k, nullptr);
    // The signature has room from 24 to 535, right up to the certificate at 536; EVP_PKEY_sign
    // replaces 512 by the length used.
    size_t sl = 512;
    EVP_PKEY_sign_init(s);
    EVP_PKEY_CTX_set_signature_md(s, EVP_sha384());
    EVP_PKEY_sign(s, p.data() + 24, &sl, kaHash.data(), kaHash.size());
    EVP_PKEY_CTX_free(s);
    set32(p, 20, uint32_t(sl));
    X509_free(c);
    EVP_PKEY_free(k);
    Bytes r = call(p);
    if (r.size() < 44 || u16(r, 4) != 0x014A)
        return 0xFFFFFFFF;
    if (u32(r, 8) == 0)
        std::memcpy(sessionId, r.data() + 12, 32);
    return u32(r, 8);
}

// Two lowercase hex digits for each byte of the session id: 0xA7 gives "a7".
std::string SecureChannel::token() const
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : sessionId)
    {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

// dig must already be the hash made with md; nothing is hashed here.
bool SecureChannel::verify(EVP_PKEY* k, const EVP_MD* md, const Bytes& dig, const Bytes& sig)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_signature_md(c, md) == 1 &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), dig.data(), dig.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

void SecureChannel::deriveKey(const Bytes& secret)
{
    Bytes z = digest(EVP_sha384(), secret);
    // SHA-384 gives 48 bytes; 16 zero bytes fill them up to the 64 used as the HMAC key. These
    // bytes and the block below must match the other side's exactly, or the two keys differ and
    // sealed packets fail their tag check.
    z.resize(64, 0);
    Bytes block{1, 0, 0, 0};
    for (char c : std::string("VESK-KDF"))
        block.push_back(uint8_t(c));
    block.push_back(0);
    for (char c : std::string("host-session-k"))
        block.push_back(uint8_t(c));
    for (uint8_t b : {0, 2, 0, 0})
        block.push_back(b);
    uint8_t mac[64];
    unsigned n = 0;
    HMAC(EVP_sha512(), z.data(), 64, block.data(), block.size(), mac, &n);
    std::memcpy(key, mac, 32);
}

// Builds a public key from the peer's raw point and combines it with ours, which agree() must have
// made before.
Bytes SecureChannel::ecdhSecret(const Bytes& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fc);
    EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
    size_t n = 0;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, peer);
    // With no buffer this call only tells the size of the secret, 48 bytes for P-384.
    EVP_PKEY_derive(c, nullptr, &n);
    Bytes s(n);
    EVP_PKEY_derive(c, s.data(), &n);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    return s;
}

// Connects to the loopback address whatever host says; host is only the name sent to the server
// and expected in its certificate. After a false return close() still has to release what was
// opened.
bool TlsConnection::connect(int port, const std::string& caFile, const std::string& host)
{
    // A server that closes first must fail the write, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    ctx = SSL_CTX_new(TLS_client_method());
    if (!caFile.empty())
    {
        SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!host.empty())
    {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // Only digits and dots means an IPv4 address, which certificates list apart from DNS
        // names, so it needs its own check.
        if (host.find_first_not_of("0123456789.") == std::string::npos)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        else
            SSL_set1_host(ssl, host.c_str());
    }
    if (SSL_connect(ssl) != 1)
        return false;
    // Reads wait in short steps: a TLS record that is not application data (a session
    // ticket) makes poll report data that SSL_read then waits past for good.
    timeval tv{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

bool TlsConnection::send(const std::string& text)
{
    return ssl && SSL_write(ssl, text.data(), int(text.size())) == int(text.size());
}

// Returns one whole message and keeps later bytes in buf for the next call. With the blank line
// found at 120 and a Content-Length of 50, it needs 120 + 4 + 50 = 174 bytes. head is for answers
// to HEAD requests, which may state a length but carry no body.
std::string TlsConnection::reply(bool head, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            size_t need = end + 4;
            if (!head)
            {
                std::string lowerHead;
                for (size_t i = 0; i < end; ++i)
                    lowerHead.push_back(char(std::tolower(static_cast<unsigned char>(buf[i]))));
                // The leading line break keeps the match at the start of a header line; with it
                // the pattern is 16 characters long, the step to the number below.
                size_t cl = lowerHead.find("\ncontent-length:");
                if (cl != std::string::npos)
                    need += std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            }
            if (buf.size() >= need)
            {
                std::string r = buf.substr(0, need);
                buf.erase(0, need);
                return r;
            }
        }
        if (!readMore(deadline))
            return {};
    }
}

bool TlsConnection::closedByPeer(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Data that still arrives is kept in buf, so reply() can return it afterwards.
    while (readMore(deadline))
    {
    }
    return eof;
}

void TlsConnection::close()
{
    if (ssl)
        SSL_free(ssl);
    // Each member is reset once released, so a second call does nothing.
    ssl = nullptr;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (ctx)
        SSL_CTX_free(ctx);
    ctx = nullptr;
}

// Waits for more bytes until the deadline. True means "try again" and need not mean that buf grew;
// false means time ran out or the connection ended, and eof tells which.
bool TlsConnection::readMore(std::chrono::steady_clock::time_point deadline)
{
    // Bytes that OpenSSL has already decrypted are invisible to poll, which would wait for the
    // socket in vain.
    if (SSL_pending(ssl) == 0)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return false;
    }
    char tmp[16384];
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0)
    {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
        {
            // SSL_get_error also looks at the thread's error queue, so a leftover entry could
            // distort the next result.
            ERR_clear_error();
            return std::chrono::steady_clock::now() < deadline;
        }
        eof = true;
        return false;
    }
    buf.append(tmp, size_t(n));
    return true;
}

std::string tempDir(const char* tag)
{
    std::string t = "/tmp/nimosim-" + std::string(tag) + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a changeable buffer with a closing
    // zero.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string makeSeed(const std::string& dir, const std::string& controllerJson)
{
    std::string seed = dir + "/seed";
    std::string cmd = "cp -r '" + CNimoSim::defaultSeed() + "' '" + seed + "'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    // Replaces the copied controller.json whole; members of the default that are not in the new
    // text are gone.
    writeFile(seed + "/controller.json", controllerJson);
    return seed;
}

// The skip and the assertions return from this function only, so a test that calls it goes on
// unless it checks for them.
void NimoSimTest::startSim(const std::string& controllerJson, int devices, int httpsPort,
                           const std::vector<std::string>& extraArgs)
{
    std::string why;
    if (!CNimoSim::available(&why))
        GTEST_SKIP() << "nimo-sim tests skipped: " << why;
    dir = tempDir("t");
    ASSERT_FALSE(dir.empty());
    CNimoSim::Options o;
    o.stateDir = dir + "/state";
    o.mountDir = dir + "/dev";
    o.devices = devices;
    o.httpsPort = httpsPort;
    o.extraArgs = extraArgs;
    o.trace = trace;
    if (!controllerJson.empty())
        o.seed = makeSeed(dir, controllerJson);
    std::string err;
    ASSERT_TRUE(sim.start(o, &err)) << err;
}

void NimoSimTest::TearDown()
{
    // Must come before the removal: the devices are mounted inside dir, and rm would otherwise
    // walk into them.
    sim.stop();
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

HttpReply HttpReply::parse(const std::string& t)
{
    HttpReply r;
    // Text that does not start like this, such as the empty string after a time-out, gives a reply
    // with nothing filled in. The prefix is 9 characters long, so the status is read from there.
    if (t.rfind("HTTP/1.1 ", 0) != 0)
        return r;
    r.status = std::atoi(t.c_str() + 9);
    size_t pos = t.find("\r\n") + 2;
    for (;;)
    {
        size_t e = t.find("\r\n", pos);
        if (e == std::string::npos || e == pos)
        {
            pos = e == std::string::npos ? t.size() : e + 2;
            break;
        }
        const std::string line = t.substr(pos, e - pos);
        const size_t c = line.find(':');
        // Lines without a colon are kept apart, so a test can see that a malformed header was
        // sent.
        if (c == std::string::npos)
            r.badHeaderLines.push_back(line);
        else
            r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
        pos = e + 2;
    }
    r.body = t.substr(pos);
    return r;
}

std::string HttpReply::header(const std::string& n) const
{
    // Names match in any letter case, and the first of several equal headers wins.
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), n.c_str()) == 0)
            return h.second;
    return {};
}

QJsonObject HttpReply::json() const
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

std::string HttpReply::messageId() const
{
    // Each missing step yields an empty value rather than an error, so a body without this
    // structure gives "".
    return json()
        .value("error")
        .toObject()
        .value("@Message.ExtendedInfo")
        .toArray()
        .at(0)
        .toObject()
        .value("MessageId")
        .toString()
        .toStdString();
}

} // namespace nimotest
