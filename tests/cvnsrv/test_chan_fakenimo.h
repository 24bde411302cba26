// An in-process controller for the channel library's unit tests: each opened
// "device" is one end of a SOCK_SEQPACKET pair (one write one packet, EAGAIN
// when empty, poll), served by a thread that speaks the controller's side.
// Its crypto is written here against OpenSSL directly, apart from the library.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VeskAPI.h"
#include "VeskSecurity.h"
#include "VrexCi.Linux.h"

namespace chantest
{

using Bytes = std::vector<uint8_t>;

// The accessors go through memcpy because packet fields need not be aligned for their type. Values
// are in the byte order of the machine, on both sides.
inline uint16_t rd16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t rd32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void wr16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void wr32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Builds a packet with its 8-byte header: length at 0, sequence at 2, command at 4, service at 6,
// flags at 7. The length counts the header, so it must be at least 8. The rest is zero, so a
// result field reads as success until a caller sets it.
inline Bytes packet(uint16_t length, uint16_t seq, uint16_t cmd, uint8_t service = 0, uint8_t flags = 0)
{
    Bytes b(length, 0);
    wr16(&b[0], length);
    wr16(&b[2], seq);
    wr16(&b[4], cmd);
    b[6] = service;
    b[7] = flags;
    return b;
}

// Key pair and certificate of the fake controller.
struct Identity
{
    // The struct has no destructor, and a copy shares both pointers. Exactly one holder should
    // call release(). The der bytes are a separate copy and stay usable afterwards.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Bytes der;

    // kind: "rsa2048", "rsa3072", "ec384"; issuer null: self-signed; signer: CA identity.
    static Identity make(const char* kind, const char* subjectCN, const char* issuerLine = nullptr,
                         const Identity* signer = nullptr, bool ca = false)
    {
        Identity id;
        EVP_PKEY_CTX* kctx = nullptr;
        // For RSA the digits after the prefix give the key size: "rsa3072" yields 3072. Any other
        // kind ends up as P-384, without its digits being read.
        if (!std::strncmp(kind, "rsa", 3))
        {
            kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
            EVP_PKEY_keygen_init(kctx);
            EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, std::atoi(kind + 3));
        }
        else
        {
            kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
            EVP_PKEY_keygen_init(kctx);
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_secp384r1);
        }
        EVP_PKEY_keygen(kctx, &id.key);
        EVP_PKEY_CTX_free(kctx);
        id.cert = X509_new();
        // The field counts from zero, so 2 means version 3, which extensions require.
        X509_set_version(id.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(id.cert), std::rand() & 0x7FFFFFFF);
        // Validity starts an hour in the past, so the certificate is already valid when it is
        // first checked.
        X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600L * 24 * 365);
        X509_set_pubkey(id.cert, id.key);
        X509_NAME* subject = X509_get_subject_name(id.cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)subjectCN, -1, -1, 0);
        if (issuerLine)
        {
            // "CN=a, O=b, ..." in order
            X509_NAME* issuer = X509_NAME_new();
            // For "CN=a, O=b" the first round takes "CN=a", splits it at the equals sign and
            // leaves "O=b". The second finds no comma, takes the remainder and empties the string,
            // which ends the loop. A value may not contain a comma followed by a space.
            std::string rest = issuerLine;
            while (!rest.empty())
            {
                std::size_t comma = rest.find(", ");
                std::string item = rest.substr(0, comma);
                std::size_t eq = item.find('=');
                X509_NAME_add_entry_by_txt(issuer, item.substr(0, eq).c_str(), MBSTRING_ASC,
                                           (const unsigned char*)item.substr(eq + 1).c_str(), -1, -1, 0);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
            }
            X509_set_issuer_name(id.cert, issuer);
            X509_NAME_free(issuer);
        }
        else if (signer)
        {
            // The issuer must equal the signer's subject, as that is how a verifier finds the next
            // certificate in the chain.
            X509_set_issuer_name(id.cert, X509_get_subject_name(signer->cert));
        }
        else
        {
            X509_set_issuer_name(id.cert, subject);
        }
        if (ca)
        {
            // Marks the certificate as an authority; OpenSSL's chain check wants this mark on a
            // version 3 issuer.
            X509_EXTENSION* ext =
                X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
            X509_add_ext(id.cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields set above. Without a
        // signer the own key is used, even if an issuer line names somebody else.
        X509_sign(id.cert, signer ? signer->key : id.key, EVP_sha256());
        int n = i2d_X509(id.cert, nullptr);
        id.der.resize(n);
        // The encoder moves the pointer it is given past the data, so it gets a copy.
        unsigned char* p = id.der.data();
        i2d_X509(id.cert, &p);
        return id;
    }
    std::string pem() const
    {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        char* data;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, n);
        BIO_free(b);
        return s;
    }
    std::string keyPem() const
    {
        BIO* b = BIO_new(BIO_s_mem());
        // No cipher and no passphrase: the key is written in clear, and a reader needs no
        // password.
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, n);
        BIO_free(b);
        return s;
    }
    // Clears the pointers, so a second call on the same object does nothing. Copies made earlier
    // keep their old pointers.
    void release()
    {
        if (cert)
            X509_free(cert);
        if (key)
            EVP_PKEY_free(key);
        cert = nullptr;
        key = nullptr;
    }
};

// The session-key derivation, written from the protocol's description.
inline void kdfZomi(const uint8_t* secret, size_t n, uint8_t out[32])
{
    // SHA-384 fills 48 bytes and the last 16 stay zero. HMAC pads a short key with zeros anyway,
    // so keying with 64 bytes gives the same result as keying with 48.
    uint8_t z[64] = {};
    SHA384(secret, n, z);
    // The layout is fixed to the byte: 8 letters at 4 to 11, a zero at 12, 14 letters at 13 to 26,
    // a zero at 27, then the value at 28 and two zeros. Shifting anything by one place gives a
    // different key.
    uint8_t block[31] = {1, 0, 0, 0};
    std::memcpy(block + 4, "VESK-KDF", 8);
    std::memcpy(block + 13, "host-session-k", 14);
    block[28] = 2;
    uint8_t mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), z, 64, block, sizeof(block), mac, &len);
    // The MAC is 64 bytes long; the session key is its first half.
    std::memcpy(out, mac, 32);
}

// Serves both directions. When decrypting, the tag is an input and false means that it did not
// match. The output has been written by then, so callers must look at the result before they use
// it.
inline bool gcm(bool encrypt, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t n,
                uint8_t* out, uint8_t tag[16])
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce. A
    // decrypting call needs the tag before the final step, while an encrypting call can fetch it
    // only after that step.
    bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, encrypt) == 1 &&
              EVP_CipherUpdate(c, out, &len, in, (int)n) == 1 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
              EVP_CipherFinal_ex(c, out + len, &fin) == 1 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// Tests set the public fields, then call install(). Each open gets its own thread in serve() with
// its own Session, and replies leave through send(), which applies the sealing faults. Faults and
// counters are atomic because test and threads both touch them. The plain fields and onCommand are
// read by the threads without a lock, so they should be set before a device is opened.
class FakeNimo
{
public:
    // Status reply fields.
    uint8_t controllerType = 7, generationByte = 5, securityState = 3, major = 1, minor = 50;
    std::string user = "admin", password = "secret";
    uint32_t privileges = 0x1F;
    Identity identity;
    // The number of device files that install() creates.
    int devices = 4;

    // Faults (counted down per request that they hit).
    std::atomic<int> dropReplies{0};           // swallow the reply of ordinary commands
    std::atomic<int> foreignSequence{0};       // send a reply with a wrong sequence number first
    std::atomic<int> corruptTag{0};            // flip a tag byte of an encrypted reply
    std::atomic<int> plainReplyToEncrypted{0}; // answer an encrypted request in clear
    std::atomic<int> wrongReplyCommand{0};     // encrypted reply naming another command
    std::atomic<int> refuseLogin{0};
    std::atomic<int> failStatus{0};  // answer the status query with an error reply (busy)
    std::atomic<int> holdReplies{0}; // keep an ordinary reply back and send it before the next one
    std::atomic<int> encryptedErrorToPing{
        0};                        // answer a ping on a keyed channel with an encrypted error reply
    std::atomic<int> hangUp{0};    // close the device after reading a command
    std::atomic<bool> away{false}; // devices open, but nothing answers on them
    // The counters from here on are raised by the fake and not reset by it, so a test that shares
    // a fake between steps should compare with an earlier reading.
    std::atomic<int> statusQueries{0};
    std::atomic<int> keyAgreements{0};
    std::atomic<int> logins{0};
    std::atomic<int> logouts{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0}; // devices the host closed (or the fake's end shut)
    std::atomic<int> busy{0};   // opens refused because the device was open (EBUSY)
    // The method byte of the latest key agreement, whether it succeeded or not; -1 until there was
    // one.
    std::atomic<int> lastMethod{-1};
    std::atomic<bool> lastRequestWasEncrypted{false};
    // Latches: the first ping with a non-zero byte after the header turns it false, and later
    // pings cannot turn it back.
    std::atomic<bool> pingFillerZero{true};
    std::vector<Bytes> queuedOnOpen; // stale packets waiting in a freshly opened device

    // Ordinary commands (after decryption): return the reply packets
    // (without encryption); an empty list sends nothing.
    std::function<std::vector<Bytes>(const Bytes&)> onCommand;

    FakeNimo()
    {
        char templ[] = "/tmp/chanfakeXXXXXX";
        m_dir = ::mkdtemp(templ);
        // A test that puts another identity here must release this one first, since the destructor
        // frees only the one in place at the end.
        identity = Identity::make("rsa2048", "nimo.example");
    }
    ~FakeNimo()
    {
        // The threads use the identity, so they must be joined before it is released.
        uninstall();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        identity.release();
    }

    std::string devicePath(int i) const { return m_dir + "/dev" + std::to_string(i); }
    std::string dir() const { return m_dir; }

    void install()
    {
        // Gives the device names real files to be found by; the opens themselves are answered by
        // the hook.
        for (int i = 0; i < devices; ++i)
        {
            FILE* f = std::fopen(devicePath(i).c_str(), "w");
            if (f)
                std::fclose(f);
        }
        // Must be set before the hook, which finds its fake through this pointer. A later
        // install() of another fake takes over from this one.
        s_Current = this;
        vrexci::SetDeviceNameTemplate((m_dir + "/dev%d").c_str());
        vrexci::SetOpenHook(&FakeNimo::openHook);
    }
    void uninstall()
    {
        // Only the fake that is current removes the hook, so taking down an earlier one does not
        // cut off its successor. It also lets the destructor call this again after an explicit
        // uninstall().
        if (s_Current == this)
        {
            vrexci::SetOpenHook(nullptr);
            vrexci::SetDeviceNameTemplate(nullptr);
            s_Current = nullptr;
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Shutting down wakes a thread blocked in recv, which then reads 0 and leaves its
            // loop.
            for (int fd : m_serverFds)
                ::shutdown(fd, SHUT_RDWR);
            // The list is moved out under the lock and joined without it, so a slow thread does
            // not hold up an open in progress.
            threads.swap(m_threads);
        }
        for (auto& t : threads)
            t.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Closed only after the join. Earlier, the number could be given to a new descriptor while
        // a thread was still reading from it.
        for (int fd : m_serverFds)
            ::close(fd);
        m_serverFds.clear();
        m_open.clear();
    }

private:
    // State of one open device. It lives on the stack of the serving thread, so it needs no lock
    // and vanishes when the device closes.
    struct Session
    {
        uint8_t key[32] = {};
        // Each direction counts with its own nonce: this one moves with each sealed request that
        // is long enough to open, ourNonce with each reply that is sealed.
        uint8_t hostNonce[12] = {};
        uint8_t ourNonce[12] = {};
        uint8_t sessionId[32] = {};
        // Set by a successful key agreement and kept until the device closes; a later agreement
        // that fails does not clear it.
        bool secured = false;
        EVP_PKEY* ephemeral = nullptr;
        std::vector<Bytes> held; // late replies, already sealed
    };

    // A device opens once at a time, as the driver's do: a second open fails
    // with EBUSY until the host has closed the first.
    bool deviceInUse(const std::string& name)
    {
        // The caller must hold m_mutex, since the map is read and possibly changed here.
        auto at = m_open.find(name);
        if (at == m_open.end())
            return false;
        // Nothing announces that the host closed its end, so the socket is asked without waiting.
        // A hang-up means the old open is over and the name is free again.
        struct pollfd p = {at->second, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)))
        {
            // Only the map entry goes. The descriptor stays in m_serverFds until uninstall()
            // closes it.
            m_open.erase(at);
            return false;
        }
        return true;
    }

    static int openHook(const char* name, int)
    {
        FakeNimo* self = s_Current;
        if (self)
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (self->deviceInUse(name))
            {
                self->busy++;
                errno = EBUSY;
                return -1;
            }
        }
        // The first end goes to the host, non-blocking like the device it stands for; the second
        // stays blocking, so the serving thread can sleep in recv.
        int sv[2];
        if (!self || ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
            return -1;
        ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
        ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
        self->opens++;
        // The open succeeds, but the far end is closed at once and no thread is started.
        if (self->away)
        {
            ::close(sv[1]);
            return sv[0];
        }
        // Sent before the thread exists, so these packets lie ahead of any real reply.
        for (const Bytes& b : self->queuedOnOpen)
            ::send(sv[1], b.data(), b.size(), 0);
        // Descriptor and thread are recorded under one lock, so uninstall() sees both or neither.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_open[name] = sv[1];
        self->m_serverFds.push_back(sv[1]);
        self->m_threads.emplace_back([self, fd = sv[1]] { self->serve(fd); });
        return sv[0];
    }

    // The last four bytes are a 32-bit counter that wraps to 0 without carrying into the first
    // eight.
    static void bump(uint8_t nonce[12]) { wr32(nonce + 8, rd32(nonce + 8) + 1); }

    // Takes the reply by value because sealing rewrites it. A request to encrypt has no effect
    // until the session is keyed.
    void send(int fd, Session& s, Bytes reply, bool encrypt, bool hold = false)
    {
        if (encrypt && s.secured)
        {
            // Nothing is sealed on this path, so the nonce stays where it is and the next sealed
            // reply is still in step.
            if (plainReplyToEncrypted > 0)
            {
                plainReplyToEncrypted--;
            }
            else
            {
                if (wrongReplyCommand > 0)
                {
                    wrongReplyCommand--;
                    // Changed before sealing, so the tag is valid and only the command is wrong:
                    // 0x0078 goes out as 0x0178.
                    wr16(&reply[4], rd16(&reply[4]) ^ 0x0100);
                }
                // A 56-byte reply becomes 72 on the wire: the header in clear, 48 bytes of
                // ciphertext from offset 8 and the tag from offset 56. Length and flag are
                // adjusted to match.
                size_t n = reply.size();
                Bytes wire(n + 16);
                std::memcpy(wire.data(), reply.data(), 8);
                wr16(&wire[0], (uint16_t)(n + 16));
                wire[7] |= 1;
                gcm(true, s.key, s.ourNonce, reply.data() + 8, n - 8, wire.data() + 8, wire.data() + n);
                bump(s.ourNonce);
                // Done after the nonce has moved on, so the damaged packet uses up its number like
                // a good one.
                if (corruptTag > 0)
                {
                    corruptTag--;
                    wire[n] ^= 0x55;
                }
                reply.swap(wire);
            }
        }
        // A held reply was sealed in its turn and keeps that nonce.
        if (hold)
        {
            s.held.push_back(std::move(reply));
            return;
        }
        // Late replies go first, which keeps the order on the wire equal to the order of sealing.
        // Any kind of reply releases them.
        for (const Bytes& late : s.held)
            ::send(fd, late.data(), late.size(), 0);
        s.held.clear();
        ::send(fd, reply.data(), reply.size(), 0);
    }

    // Puts the public status fields at their offsets in a reply of zeros. Queries answered with an
    // error through failStatus do not come here and are not counted.
    Bytes statusReply(uint16_t seq)
    {
        statusQueries++;
        Bytes r = packet(100, seq, 0x0002);
        r[16] = minor;
        r[17] = major;
        r[68] = controllerType;
        r[71] = generationByte;
        r[72] = securityState;
        return r;
    }

    Bytes certificateReply(Session& s, uint16_t seq)
    {
        // The layout is fixed: certificate length at 12 and data from 14, point length at 3086 and
        // data from 3088, signature length at 3344 and data from 3346. That leaves 3086 - 14 =
        // 3072 bytes for the certificate and 3602 - 3346 = 256 for the signature.
        Bytes r = packet(3602, seq, 0x0140, 0, 1);
        wr16(&r[12], (uint16_t)identity.der.size());
        std::memcpy(&r[14], identity.der.data(), identity.der.size());
        // Each request gets a new ephemeral key, so a key agreement has to answer the latest
        // certificate reply.
        if (s.ephemeral)
            EVP_PKEY_free(s.ephemeral);
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_secp384r1);
        s.ephemeral = nullptr;
        EVP_PKEY_keygen(kctx, &s.ephemeral);
        EVP_PKEY_CTX_free(kctx);
        uint8_t pub[128];
        size_t publen = EC_POINT_point2oct(EC_KEY_get0_group(EVP_PKEY_get0_EC_KEY(s.ephemeral)),
                                           EC_KEY_get0_public_key(EVP_PKEY_get0_EC_KEY(s.ephemeral)),
                                           POINT_CONVERSION_UNCOMPRESSED, pub, sizeof(pub), nullptr);
        wr16(&r[3086], (uint16_t)publen);
        std::memcpy(&r[3088], pub, publen);
        uint8_t digest[64];
        // The signature covers the ephemeral point alone, which ties it to the certificate's key.
        // EVP_PKEY_sign expects the finished digest, hence the separate hash.
        SHA512(pub, publen, digest);
        EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(identity.key, nullptr);
        EVP_PKEY_sign_init(sctx);
        if (EVP_PKEY_get_base_id(identity.key) == EVP_PKEY_RSA)
            EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha512());
        // On input this is the room available. RSA-2048 fills all 256 bytes and an EC signature is
        // shorter, so the length written to the reply is the one returned.
        size_t siglen = 256;
        EVP_PKEY_sign(sctx, &r[3346], &siglen, digest, sizeof(digest));
        EVP_PKEY_CTX_free(sctx);
        wr16(&r[3344], (uint16_t)siglen);
        return r;
    }

    Bytes keyAgreementReply(Session& s, const Bytes& q)
    {
        keyAgreements++;
        Bytes r = packet(28, rd16(&q[2]), 0x0141, 0, 1);
        int method = q[900];
        lastMethod = method;
        bool ok = false;
        // Needs the ephemeral key from an earlier certificate request. The peer's point has its
        // length at 8 and its bytes from 10.
        if (method == 1 && s.ephemeral)
        {
            // This call adds a reference, which is why the key is freed below while the session
            // keeps its own.
            EC_KEY* ours = EVP_PKEY_get1_EC_KEY(s.ephemeral);
            EC_POINT* peer = EC_POINT_new(EC_KEY_get0_group(ours));
            if (EC_POINT_oct2point(EC_KEY_get0_group(ours), peer, &q[10], rd16(&q[8]), nullptr) == 1)
            {
                uint8_t secret[48];
                if (ECDH_compute_key(secret, 48, peer, ours, nullptr) == 48)
                {
                    kdfZomi(secret, 48, s.key);
                    ok = true;
                }
            }
            EC_POINT_free(peer);
            EC_KEY_free(ours);
        }
        else if (method == 0)
        {
            EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(identity.key, nullptr);
            uint8_t wrap[512];
            size_t wlen = sizeof(wrap);
            // Two layers: the RSA block at 10 yields a 32-byte wrapping key, which then opens the
            // CBC data at 286 with the IV at 266.
            if (EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_decrypt(c, wrap, &wlen, &q[10], rd16(&q[8])) == 1 && wlen == 32)
            {
                EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
                uint8_t key[64];
                int l1 = 0, l2 = 0;
                if (EVP_DecryptInit_ex(cc, EVP_aes_256_cbc(), nullptr, wrap, &q[266]) == 1 &&
                    EVP_DecryptUpdate(cc, key, &l1, &q[286], rd16(&q[284])) == 1 &&
                    EVP_DecryptFinal_ex(cc, key + l1, &l2) == 1 && l1 + l2 == 32)
                {
                    std::memcpy(s.key, key, 32);
                    ok = true;
                }
                EVP_CIPHER_CTX_free(cc);
            }
            EVP_PKEY_CTX_free(c);
        }
        if (!ok)
        {
            // A non-zero result at offset 8 reports the failure. Returning here leaves an earlier
            // key and its nonces in force.
            wr32(&r[8], 5);
            return r;
        }
        // The host chooses the nonce for its own packets and sends it in the request.
        std::memcpy(s.hostNonce, &q[884], 12);
        // Eight random bytes and a counter that starts at zero, the part that bump() advances. The
        // host learns the nonce from the reply.
        RAND_bytes(s.ourNonce, 8);
        std::memset(s.ourNonce + 8, 0, 4);
        std::memcpy(&r[12], s.ourNonce, 12);
        // This reply still goes out in clear, because serve() decided on encryption before the key
        // existed.
        s.secured = true;
        // A new key ends any earlier login.
        std::memset(s.sessionId, 0, 32);
        return r;
    }

    void serve(int fd)
    {
        Session s;
        uint8_t buffer[8192];
        for (;;)
        {
            // The socket keeps packet boundaries, so one recv returns one whole request.
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                closes++;
                break;
            }
            Bytes q(buffer, buffer + n);
            if (q.size() < 8)
                continue;
            uint16_t cmd = rd16(&q[4]);
            // The flag bit alone is not enough: the two key set-up commands are handled in clear,
            // and so is anything before a key exists.
            bool encrypted = (q[7] & 1) && q[6] == 0 && cmd != 0x0140 && cmd != 0x0141 && s.secured;
            lastRequestWasEncrypted = encrypted;
            if (encrypted)
            {
                // Host packet: header, ciphertext of (payload + session id), tag.
                size_t wire = rd16(&q[0]);
                // The smallest sealed request is 8 header bytes, a 32-byte session id and a
                // 16-byte tag, 56 in all. Anything shorter, or longer than what arrived, gets no
                // answer.
                if (wire > q.size() || wire < 8 + 32 + 16)
                {
                    continue;
                }
                // A 16-byte request arrives as 64. The plain buffer has 48 bytes: the header and
                // 64 - 24 = 40 decrypted ones. Cutting the session id restores the original 16.
                Bytes plain(wire - 16);
                std::memcpy(plain.data(), q.data(), 8);
                bool ok = gcm(false, s.key, s.hostNonce, q.data() + 8, wire - 24, plain.data() + 8,
                              q.data() + wire - 16);
                // Moves on even if the tag failed, so one bad packet does not put the following
                // ones out of step.
                bump(s.hostNonce);
                if (!ok)
                {
                    Bytes e = packet(12, rd16(&q[2]), 0xFFFF);
                    wr32(&e[8], 0xFFFF0004);
                    send(fd, s, e, true);
                    continue;
                }
                plain.resize(plain.size() - 32); // the session id
                // Handlers see the length the request had before sealing, so they need not know
                // whether it was encrypted.
                wr16(&plain[0], (uint16_t)plain.size());
                q.swap(plain);
            }
            uint16_t seq = rd16(&q[2]);
            Bytes reply;
            if (cmd == 0x0FFF)
            {
                pingFillerZero =
                    pingFillerZero && std::all_of(q.begin() + 8, q.end(), [](uint8_t b) { return b == 0; });
                reply = packet(16, seq, 0x0FFF);
                if (s.secured && encryptedErrorToPing > 0)
                {
                    // An error reply is an ordinary packet by its header: sealed on a keyed channel.
                    encryptedErrorToPing--;
                    Bytes e = packet(12, seq, 0xFFFF);
                    wr32(&e[8], 0xFFFF0004);
                    send(fd, s, e, true);
                    continue;
                }
            }
            else if (cmd == 0x0002 && !encrypted && failStatus > 0)
            {
                // Applies to a status query in clear; an encrypted one is passed on to onCommand
                // like an ordinary command.
                failStatus--;
                reply = packet(12, seq, 0xFFFF);
                wr32(&reply[8], 1);
            }
            else if (cmd == 0x0002 && !encrypted)
            {
                reply = statusReply(seq);
            }
            else if (cmd == 0x0140)
            {
                reply = certificateReply(s, seq);
            }
            else if (cmd == 0x0141)
            {
                reply = keyAgreementReply(s, q);
            }
            else if (cmd == 0x0078 && encrypted)
            {
                reply = packet(56, seq, 0x0078);
                uint32_t sub = rd32(&q[8]);
                if (sub == 0)
                {
                    logins++;
                    // Both texts end at their zero byte. The user field runs from 12 to 139, so it
                    // has room for 128 bytes including that zero.
                    std::string u((const char*)&q[12]), p((const char*)&q[140]);
                    if (refuseLogin > 0 || u != user || p != password)
                    {
                        if (refuseLogin > 0)
                            refuseLogin--;
                        wr32(&reply[8], 1);
                    }
                    else
                    {
                        RAND_bytes(s.sessionId, 32);
                        // Zeros mean that nobody is logged in, so a real id is forced to have a
                        // non-zero first byte.
                        s.sessionId[0] |= 1;
                        wr32(&reply[20], privileges);
                        std::memcpy(&reply[24], s.sessionId, 32);
                    }
                }
                else
                {
                    logouts++;
                    std::memset(s.sessionId, 0, 32);
                }
            }
            else if (onCommand)
            {
                // Runs before the faults below, so a test sees the request even when its reply is
                // lost.
                std::vector<Bytes> replies = onCommand(q);
                if (hangUp > 0)
                {
                    hangUp--;
                    ::shutdown(fd, SHUT_RDWR);
                    break;
                }
                if (dropReplies > 0)
                {
                    dropReplies--;
                    continue;
                }
                bool hold = holdReplies > 0 && !replies.empty();
                if (hold)
                    holdReplies--;
                for (size_t i = 0; i < replies.size(); ++i)
                {
                    // The stranger goes just before the last packet of the reply, so a reply in
                    // several parts is already under way. Sequence 5 becomes 0x4005.
                    if (i + 1 == replies.size() && foreignSequence > 0)
                    {
                        foreignSequence--;
                        Bytes stale = replies[i];
                        wr16(&stale[2], (uint16_t)(seq ^ 0x4000));
                        send(fd, s, stale, encrypted);
                    }
                    send(fd, s, replies[i], encrypted, hold);
                }
                continue;
            }
            else
            {
                // Without a handler an unknown command gets an error reply, sealed if the request
                // was.
                reply = packet(12, seq, 0xFFFF);
                wr32(&reply[8], 1);
            }
            send(fd, s, reply, encrypted);
        }
        if (s.ephemeral)
            EVP_PKEY_free(s.ephemeral);
    }

    // The hook is a plain function without a context argument, so it reaches its fake through this
    // pointer; hence one fake is current at a time.
    static inline FakeNimo* s_Current = nullptr;
    std::string m_dir;
    std::mutex m_mutex;
    std::vector<int> m_serverFds;
    std::map<std::string, int> m_open; // device name -> the fake's end of its open
    std::vector<std::thread> m_threads;
};

// One test's library set-up: the fake installed, the module initialised,
// security state forgotten, waits shortened, pin file in the fake's folder.
struct ChannelModule
{
    // Only a reference: the fake must outlive this object, whose destructor still uses it.
    FakeNimo& nimo;
    explicit ChannelModule(FakeNimo& n, int waitScale = 0) : nimo(n)
    {
        nimo.install();
        VESK::detail::SetWaitScale(waitScale);
        veskdetail::ResetSecurityState();
        veskdetail::SetPinFile((nimo.dir() + "/pin").c_str());
        // Comes last, so that hook, wait scale and pin file are in place before the library can
        // open a device.
        VeskInitialize(nullptr);
    }
    ~ChannelModule()
    {
        // The reverse order: the library shuts down while the fake can still answer, and the fake
        // goes last.
        VeskTerminate();
        veskdetail::ResetSecurityState();
        veskdetail::SetPinFile(nullptr);
        VESK::detail::SetWaitScale(1);
        nimo.uninstall();
    }
};

} // namespace chantest
