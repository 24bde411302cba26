// CController: the channel commands beside Redfish (status, certificates, key agreement, logins,
// BLOBs, the list, the repository download, the flash information).
#include "controller.h"
#include "controller_p.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nimo
{

// Fills a zeroed reply from the configuration alone, so it works with no session or key agreement.
// The host derives the generation from the type and generation bytes at 68 and 71.
Bytes CController::statusReply(const Bytes& req)
{
    Bytes r = replyFor(req, kReplyStatus);
    r[16] = uint8_t(m_cfg.fwMinor);
    r[17] = uint8_t(m_cfg.fwMajor);
    if (m_cfg.fwYear)
    {
        // Packed date: day in bits 1-5, month in bits 6-9, years since 1990 in bits 10-15. For
        // 2024-03-15 that is 30 + 192 + 34816 = 35038 (0x88DE). Six bits of year reach 2053, then
        // wrap.
        uint16_t d = uint16_t((m_cfg.fwDay & 31) << 1 | (m_cfg.fwMonth & 15) << 6 |
                              ((m_cfg.fwYear - 1990) & 63) << 10);
        putU16(r, 20, d);
    }
    r[68] = uint8_t(m_cfg.controllerType);
    r[71] = uint8_t(m_cfg.generation);
    r[72] = uint8_t(m_cfg.securityState);
    return r;
}

// Hands out the certificate together with a fresh P-384 public point signed by the certificate's
// key, which ties the ephemeral key to the certificate. The private half stays in the session for
// a later ECDH keyAgreement(); each call replaces it.
Bytes CController::getCertificate(ChannelSession& s, const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyCertificate);
    if (req.size() < 10 || getU16(req, 8) != 1)
    {
        putU32(r, 8, 1);
        return r;
    }
    Bytes der = toDer(m_cert.get());
    s.ecdh = generateP384();
    Bytes point = publicPoint(s.ecdh.get());
    Bytes sig;
    // The point and the signature each have a 256-byte field in the reply (3088 to 3344 and from
    // 3346), so a larger value is refused instead of running into the next field.
    if (!s.ecdh || point.size() > 256 || !signDigest(m_key.get(), EVP_sha512(), sha512(point), sig) ||
        sig.size() > 256)
    {
        putU32(r, 8, 2);
        return r;
    }
    putU16(r, 12, uint16_t(der.size()));
    putBytes(r, 14, der.data(), der.size());
    putU16(r, 3086, uint16_t(point.size()));
    putBytes(r, 3088, point.data(), point.size());
    putU16(r, 3344, uint16_t(sig.size()));
    putBytes(r, 3346, sig.data(), sig.size());
    j["CertificateMode"] = m_cfg.certMode;
    return r;
}

// Sets the session key by ECDH or by RSA unwrapping, exchanges the nonces and keeps a hash of both
// messages for certLogin(). Status 1 refuses the request or its method, 2 an ECDH failure, 3 an
// RSA one.
Bytes CController::keyAgreement(ChannelSession& s, const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyKeyAgreement);
    // Any failure also ends the keyed and logged-in state the channel had before, so a failed
    // renegotiation doesn't fall back to the old session.
    auto fail = [&](uint32_t status, const char* why)
    {
        j["Error"] = why;
        s.keyed = s.loggedIn = false;
        putU32(r, 8, status);
        return r;
    };
    if (m_cfg.effectiveGeneration() < 5)
        return fail(1, "no channel security on this generation");
    // 901 bytes cover the last field read, the method byte at 900, so the fixed offsets below stay
    // inside the request.
    if (req.size() < 901)
        return fail(1, "short key agreement request");
    bool ecdh = req[900] == 1;
    j["Method"] = ecdh ? "ECDH" : "RSA";
    if (m_cfg.securityState > 5 && !ecdh)
        return fail(1, "this security state requires ECDH");
    Bytes key;
    uint16_t len = getU16(req, 8);
    // The key field runs from 10 to 266, where the RSA branch finds its IV; 256 bytes is therefore
    // the most it can hold.
    if (len > 256)
        return fail(1, "key field too long");
    if (ecdh)
    {
        Bytes secret;
        // The key comes from getCertificate() and a successful agreement uses it up, so each ECDH
        // agreement needs its own certificate request first.
        if (!s.ecdh)
            return fail(2, "no controller ECDH key: get the certificate first");
        if (!ecdhSecret(s.ecdh.get(), req.data() + 10, len, secret))
            return fail(2, "invalid host ECDH key");
        key = deriveSessionKey(secret);
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    else
    {
        // With an EC certificate there is no private key that could decrypt the wrapping key,
        // which leaves ECDH as the only method.
        if (EVP_PKEY_get_base_id(m_key.get()) != EVP_PKEY_RSA)
            return fail(3, "RSA key agreement needs an RSA certificate");
        Bytes wrap;
        if (!rsaDecrypt(m_key.get(), req.data() + 10, len, wrap) || wrap.size() != 32)
            return fail(3, "cannot unwrap the wrapping key");
        uint16_t wlen = getU16(req, 284);
        // The wrapped session key starts at 286 and may take 598 bytes, ending at 884 where the
        // host's nonce begins. It must decrypt to exactly 32 bytes, the size of the session's key
        // array.
        if (wlen > 598 || !aes256CbcDecrypt(wrap.data(), req.data() + 266, req.data() + 286, wlen, key) ||
            key.size() != 32)
        {
            OPENSSL_cleanse(wrap.data(), wrap.size());
            return fail(3, "cannot unwrap the session key");
        }
        OPENSSL_cleanse(wrap.data(), wrap.size());
    }
    // Dropped once the key is agreed, so the ephemeral key serves one agreement only. The failure
    // returns above leave it in place.
    s.ecdh.reset();
    std::memcpy(s.key, key.data(), 32);
    OPENSSL_cleanse(key.data(), key.size());
    // Directions are seen from the controller: the host's nonce is for receiving, the random one
    // for sending. The latter must be in the reply before the hash below is taken, as the hash
    // covers it.
    std::memcpy(s.recvNonce, req.data() + 884, 12);
    Bytes nonce = randomBytes(12);
    std::memcpy(s.sendNonce, nonce.data(), 12);
    putBytes(r, 12, nonce.data(), 12);
    // The hash covers the request's 893 bytes after its header and the reply's 20: laid into one
    // buffer of that size (an insert that grows the vector makes GCC 12 warn of a copy out of bounds).
    Bytes h(893 + 20);
    std::memcpy(h.data(), req.data() + 8, 893);
    std::memcpy(h.data() + 893, r.data() + 8, 20);
    s.kaHash = sha384(h);
    s.keyed = true;
    // A new key ends any login made under the old one; the host has to log in again.
    s.loggedIn = false;
    std::memset(s.sessionId, 0, sizeof s.sessionId);
    return r;
}

// Password login (sub 0) and logout (sub 1). Both need the full 268 bytes, the end of the password
// field at 140 + 128, though logout reads neither name nor password.
Bytes CController::login(ChannelSession& s, const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyLogin);
    if (req.size() < 268)
    {
        putU32(r, 8, 1);
        return r;
    }
    uint32_t sub = getU32(req, 8);
    if (sub == 1)
    {
        j["Sub"] = "Logout";
        s.loggedIn = false;
        std::memset(s.sessionId, 0, sizeof s.sessionId);
        return r;
    }
    if (sub != 0)
    {
        putU32(r, 8, 1);
        return r;
    }
    std::string user = getText(req, 12, 128), password = getText(req, 140, 128);
    j["Sub"] = "Password";
    j["UserName"] = user; // never the password
    uint32_t priv = 0;
    // The fault is asked first: when it fires, the password isn't checked at all, and its count
    // drops even for a login that would have failed.
    bool ok = !m_faults.take("RefuseLogin") && checkPassword(user, password, &priv);
    OPENSSL_cleanse(&password[0], password.size());
    // A refused attempt also ends a login already active on this channel.
    if (!ok)
    {
        j["Error"] = "login refused";
        s.loggedIn = false;
        std::memset(s.sessionId, 0, sizeof s.sessionId);
        putU32(r, 8, 1);
        return r;
    }
    Bytes id = randomBytes(32);
    // An all-zero identifier is what logout and failed logins leave behind, so a nonzero first
    // byte keeps a live one distinct from it.
    if (id[0] == 0)
        id[0] = 1;
    std::memcpy(s.sessionId, id.data(), 32);
    s.loggedIn = true;
    s.user = user;
    s.privileges = priv;
    putU32(r, 20, priv);
    putBytes(r, 24, id.data(), 32);
    return r;
}

// Logs in by client certificate: the host signs the hash that keyAgreement() stored, which proves
// it holds the certificate's key and binds the login to this channel's agreement. The certificate
// must also chain to the test CA.
Bytes CController::certLogin(ChannelSession& s, const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyCertLogin);
    auto fail = [&](const char* why)
    {
        j["Error"] = why;
        s.loggedIn = false;
        putU32(r, 8, 1);
        return r;
    };
    if (req.size() < 3600)
        return fail("short request");
    uint32_t clen = getU32(req, 16), slen = getU32(req, 20);
    // The signature field spans 24 to 536 and the certificate field 536 to 3600, hence the limits
    // of 512 and 3064 against the size checked above.
    if (clen == 0 || clen > 3064 || slen == 0 || slen > 512)
        return fail("invalid lengths");
    // The hash is empty until a key agreement succeeds; 48 bytes is the length of a SHA-384
    // digest.
    if (s.kaHash.size() != 48)
        return fail("no key agreement on this channel");
    Bytes der(req.begin() + 536, req.begin() + 536 + clen);
    X509Ptr cert = fromDer(der);
    if (!cert)
        return fail("client certificate cannot be parsed");
    X509_NAME* name = X509_get_subject_name(cert.get());
    j["Subject"] = nameOneLine(name);
    if (!verifyChain(cert.get(), m_ca.get()))
        return fail("client certificate not issued by the test CA");
    if (!verifyDigest(X509_get0_pubkey(cert.get()), EVP_sha384(), s.kaHash, req.data() + 24, slen))
        return fail("signature over the key-agreement hash does not verify");
    // Taken last, so only a login that passed every check uses up a count, unlike in login().
    if (m_faults.take("RefuseLogin"))
        return fail("login refused (fault)");
    Bytes id = randomBytes(32);
    if (id[0] == 0)
        id[0] = 1;
    std::memcpy(s.sessionId, id.data(), 32);
    s.loggedIn = true;
    // There is no account lookup here: the certificate's subject becomes the user name, with the
    // same privileges an Account has by default.
    s.user = j["Subject"].asString();
    s.privileges = 0x7FFFFFFF;
    putBytes(r, 12, id.data(), 32);
    return r;
}

// Runs one BLOB operation chosen by the sub-command at 8. The reply starts as 12 bytes and grows
// only when info or read succeeds; an unlisted sub-command keeps kBlobUnknownSub.
Bytes CController::blobCommand(ChannelSession&, const Bytes& req, bool secured, Json::Value& j)
{
    Bytes r = replyFor(req, 12);
    uint32_t sub = getU32(req, 8);
    j["Sub"] = sub;
    if (req.size() < 60)
    {
        putU32(r, 8, kBlobInvalidArgument);
        return r;
    }
    if (m_faults.take("BlobBusy"))
    {
        putU32(r, 8, kBlobBusy);
        return r;
    }
    // The tunnel shares this command, so "BlobBusy" hits it too, while "BlobKeyBusy" further down
    // doesn't.
    if (sub == 7)
        return redfishTunnel(req, secured, j);
    std::string ns = getText(req, 12, 16), key = getText(req, 28, 32);
    j["Namespace"] = ns;
    j["Key"] = key;
    if (m_faults.takeKey("BlobKeyBusy", key))
    {
        putU32(r, 8, kBlobBusy);
        return r;
    }
    uint32_t st = kBlobUnknownSub;
    switch (sub)
    {
    case 1:
    {
        // The BLOB header takes 368 bytes, from 60 to 428; a shorter request gets the default
        // header.
        Bytes header =
            req.size() >= 428 ? Bytes(req.begin() + 60, req.begin() + 428) : CBlobStore::defaultHeader();
        st = m_blobs.create(ns, key, header, getText(req, 428, 64));
        break;
    }
    case 2:
    {
        uint32_t off = getU32(req, 124), len = getU32(req, 128);
        std::string etag;
        // A first byte of 0xFF marks the ETag field as unset, and the write then gets an empty
        // one.
        if (req.size() > 132 && req[132] != 0xFF)
            etag = getText(req, 132, 64);
        j["Offset"] = off;
        j["Length"] = len;
        // Data begins at 196, so a 100-byte chunk needs a request of at least 296 bytes.
        if (len > kBlobChunk || req.size() < 196 + size_t(len))
        {
            st = kBlobInvalidArgument;
        }
        else
        {
            st = m_blobs.write(ns, key, getText(req, 60, 64), off, req.data() + 196, len, etag);
            // The journal keeps the start of each chunk; the store has all of it.
            uint32_t shown = std::min<uint32_t>(len, kJournalData);
            bool printable = true;
            for (uint32_t i = 0; i < shown && printable; ++i)
            {
                uint8_t c = req[196 + i];
                // Bytes from 0x80 up pass as well, so UTF-8 text stays readable; a NUL or other
                // control byte turns the whole excerpt into hex.
                printable = c >= 0x20 || c == '\n' || c == '\r' || c == '\t';
            }
            if (printable)
                j["Data"] = std::string(req.begin() + 196, req.begin() + 196 + shown);
            else
                j["DataHex"] = hexOf(req.data() + 196, shown);
            if (shown < len)
                j["DataTruncated"] = true;
        }
        break;
    }
    case 3:
    {
        Bytes header;
        uint32_t len = 0;
        st = m_blobs.info(ns, key, header, len);
        if (st == kBlobOk)
        {
            r.resize(16 + kBlobHeaderSize, 0);
            putU32(r, 12, len);
            putBytes(r, 16, header.data(), kBlobHeaderSize);
            j["Length"] = len;
        }
        break;
    }
    case 4:
    {
        Bytes data;
        uint32_t off = getU32(req, 60), len = getU32(req, 64);
        j["Offset"] = off;
        j["Length"] = len;
        st = m_blobs.read(ns, key, getText(req, 68, 64), off, len, data);
        if (st == kBlobOk)
        {
            r.resize(16 + data.size(), 0);
            putU32(r, 12, uint32_t(data.size()));
            putBytes(r, 16, data.data(), data.size());
        }
        break;
    }
    case 5:
        st = m_blobs.remove(ns, key, getText(req, 60, 64));
        break;
    case 6:
        st = m_blobs.finalize(ns, key, getText(req, 60, 64));
        break;
    default:
        break;
    }
    // The length was written for 12 bytes, so it has to be set again after the cases above have
    // resized the reply.
    putU16(r, kOffLength, uint16_t(r.size()));
    putU32(r, 8, st);
    return r;
}

// Takes a Redfish request from the packet (location 0) or from a BLOB (location 1), and returns
// the response in the packet if it fits, otherwise in the BLOB the host named.
Bytes CController::redfishTunnel(const Bytes& req, bool secured, Json::Value& j)
{
    Bytes r = replyFor(req, 20);
    uint32_t location = getU32(req, 12);
    std::string respNs = getText(req, 16, 16), respKey = getText(req, 32, 32);
    std::string text;
    // Reads the reply's size when called, so any resize must come before it.
    auto status = [&](uint32_t st)
    {
        putU16(r, kOffLength, uint16_t(r.size()));
        putU32(r, 8, st);
        return r;
    };
    j["Location"] = location;
    if (location == 0)
    {
        uint32_t len = getU32(req, 64);
        if (len == 0 || len > kBlobChunk || req.size() < 68 + size_t(len))
            return status(kBlobInvalidArgument);
        text.assign(req.begin() + 68, req.begin() + 68 + len);
    }
    else if (location == 1)
    {
        std::string ns = getText(req, 68, 16), key = getText(req, 84, 32);
        j["RequestBlob"] = ns + ":" + key;
        const Blob* b = m_blobs.find(ns, key);
        if (!b)
            return status(m_blobs.hasNamespace(ns) ? kBlobNotFound : kBlobInvalidNamespace);
        // The request is copied out, so storing the response later can't disturb it, even under
        // the same key.
        text.assign(b->data.begin(), b->data.end());
    }
    else
    {
        return status(kBlobInvalidArgument);
    }
    std::string resp = redfish(text, CRedfishService::Transport::Tunnel, j);
    // On a secured channel the packet must also hold the authentication tag, which leaves that
    // much less for the response.
    size_t room = (secured ? kMaxPacket - kTagSize : kMaxPacket) - 20;
    if (resp.size() <= room)
    {
        r.resize(20 + resp.size());
        putU32(r, 12, 0);
        putU32(r, 16, uint32_t(resp.size()));
        putBytes(r, 20, resp.data(), resp.size());
        return status(kBlobOk);
    }
    // By now the request has already gone through redfish(), so this error means the response had
    // no place to go, not that nothing was run.
    if (respKey.empty() || !m_blobs.hasNamespace(respNs))
        return status(kBlobInvalidArgument);
    m_blobs.put(respNs, respKey, Bytes(resp.begin(), resp.end()));
    j["ResponseBlob"] = respNs + ":" + respKey;
    putU32(r, 12, 1);
    // A response left in a BLOB has no inline length, so the reply ends after the location word.
    r.resize(16);
    return status(kBlobOk);
}

// Lists a namespace's keys joined by "/", from index Start on. When the packet is full it answers
// kBlobMore, and the host can continue at Start plus the returned count.
Bytes CController::legacyList(const Bytes& req, bool secured, Json::Value& j)
{
    Bytes r = replyFor(req, 44);
    std::string ns = getText(req, 16, 12);
    uint32_t start = getU32(req, 32);
    j["Namespace"] = ns;
    j["Start"] = start;
    if (req.size() < 36 || req[8] != 7)
    {
        putU32(r, 8, kBlobInvalidArgument);
        return r;
    }
    if (m_faults.take("BlobBusy"))
    {
        putU32(r, 8, kBlobBusy);
        return r;
    }
    std::vector<std::string> names;
    uint32_t st = m_blobs.names(ns, names);
    if (st != kBlobOk)
    {
        putU32(r, 8, st);
        return r;
    }
    // 44 bytes of reply header and one for the terminating NUL are set aside.
    size_t room = (secured ? kMaxPacket - kTagSize : kMaxPacket) - 44 - 1;
    std::string text;
    uint32_t count = 0;
    size_t i = start;
    // With keys a, bb, ccc and Start 1, the text becomes "bb/ccc", the count 2 and i ends at 3, so
    // the status is kBlobOk. A Start past the end gives an empty list, also with kBlobOk.
    for (; i < names.size(); ++i)
    {
        size_t need = names[i].size() + (count ? 1 : 0);
        if (text.size() + need > room)
            break;
        if (count)
            text += "/";
        text += names[i];
        ++count;
    }
    r.resize(44 + text.size() + 1, 0);
    putBytes(r, 44, text.data(), text.size());
    putU16(r, kOffLength, uint16_t(r.size()));
    putU32(r, 8, i < names.size() ? kBlobMore : kBlobOk);
    putU32(r, 40, count);
    j["Count"] = count;
    return r;
}

// Accepts relative names only and compares whole path parts: "dir/../x" fails on its second part
// and "a//b" on the empty one, while "a..b" passes.
static bool safeRepoName(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos)
        return false;
    std::stringstream ss(name);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (part == ".." || part == "." || part.empty())
            return false;
    return true;
}

// Serves one chunk of a repository file per request. The file is opened and closed each time, so
// the offset in the request alone decides where reading goes on.
Bytes CController::repositoryFile(const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, 40);
    if (req.size() < 152 || getU32(req, 8) != 7)
    {
        putU32(r, 8, 1);
        return r;
    }
    uint32_t off = getU32(req, 16);
    std::string name = getText(req, 24, 128);
    j["File"] = name;
    j["Offset"] = off;
    if (name.empty())
    {
        j["Reset"] = true;
        m_repoFile.clear();
        return r;
    }
    if (!safeRepoName(name))
    {
        putU32(r, 8, kBlobInvalidArgument);
        return r;
    }
    std::string path;
    // The state directory is searched first, so a file there takes precedence over one of the same
    // name in the seed directory.
    for (const auto& dir : {m_cfg.stateDir + "/repository", m_cfg.seedDir + "/repository"})
    {
        struct stat st
        {
        };
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            path = dir + "/" + name;
            break;
        }
    }
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f)
    {
        putU32(r, 8, kBlobNotFound);
        return r;
    }
    m_repoFile = name;
    uint8_t buf[kRepoChunk];
    size_t n = 0;
    // An offset at or past the end reads nothing; the reply is then a success with length 0.
    if (std::fseek(f, long(off), SEEK_SET) == 0)
        n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    r.resize(40 + n, 0);
    putU16(r, kOffLength, uint16_t(r.size()));
    putU32(r, 24, uint32_t(n));
    putBytes(r, 40, buf, n);
    j["Length"] = Json::UInt64(n);
    return r;
}

// Answers only sub-command 4, placing the configured pass string at 66 with the rest of the reply
// as its room.
Bytes CController::legacyFlash(const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyLegacyFlash);
    uint32_t sub = getU32(req, 8);
    j["Sub"] = sub;
    if (req.size() < 12 || sub != 4)
    {
        putU32(r, 8, 1);
        return r;
    }
    putText(r, 66, kReplyLegacyFlash - 66, m_cfg.passString);
    return r;
}

} // namespace nimo
