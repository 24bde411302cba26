#include "controller.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <functional>
#include <malloc.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nimo
{

// The names a client reaches the HTTPS service by.
static const char* const kControllerAltNames = "IP:127.0.0.1,DNS:localhost";

// How much of each BLOB chunk the journal shows.
static constexpr uint32_t kJournalData = 1024;

static bool readFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

static bool parseJsonText(const std::string& text, Json::Value& out, std::string* errs = nullptr)
{
    Json::CharReaderBuilder b;
    std::string e;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    bool ok = false;
    try
    {
        ok = r->parse(text.data(), text.data() + text.size(), &out, &e);
    }
    catch (const std::exception& x)
    {
        // Nesting past the reader's depth limit throws rather than failing.
        e = x.what();
        out = Json::Value();
    }
    if (errs)
        *errs = e;
    return ok;
}

// Written to a temporary file in the same folder and renamed, so a reader never sees half.
static bool writeFileAtomic(const std::string& path, const std::function<bool(FILE*)>& write)
{
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = write(f);
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

static bool writeFileAtomic(const std::string& path, const std::string& text)
{
    return writeFileAtomic(path, [&](FILE* f)
                           { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); });
}

static std::string styled(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    return Json::writeString(b, v) + "\n";
}

// The accounts of the default seed.
std::vector<Account> ControllerConfig::defaultAccounts()
{
    return {{"admin", "nimo-admin-pass", kPrivAll},
            {"operator", "nimo-operator-pass", kPrivLogin | kPrivConfigureSelf | kPrivConfigureComponents}};
}

bool ControllerConfig::load(std::string& error)
{
    std::string text;
    if (!readFile(seedDir + "/controller.json", text))
    {
        // A seed without one (a published mockup) still takes the default accounts.
        accounts = defaultAccounts();
        return true;
    }
    Json::Value v;
    std::string errs;
    if (!parseJsonText(text, v, &errs) || !v.isObject())
    {
        error = "invalid controller.json: " + errs;
        return false;
    }
    auto num = [&](const char* name, int& field)
    {
        if (v[name].isInt())
            field = v[name].asInt();
    };
    num("ControllerType", controllerType);
    num("Generation", generation);
    num("FirmwareMajor", fwMajor);
    num("FirmwareMinor", fwMinor);
    num("SecurityState", securityState);
    num("Devices", devices);
    if (v["ClockOffsetSeconds"].isIntegral())
        clockOffsetSeconds = v["ClockOffsetSeconds"].asInt64();
    if (v["FirmwareDate"].isString())
    {
        if (std::sscanf(v["FirmwareDate"].asCString(), "%d-%d-%d", &fwYear, &fwMonth, &fwDay) != 3)
        {
            error = "FirmwareDate must be YYYY-MM-DD";
            return false;
        }
    }
    if (v["PassString"].isString())
        passString = v["PassString"].asString();
    if (v["Certificate"].isObject())
    {
        certMode = v["Certificate"].get("Mode", certMode).asString();
        keyType = v["Certificate"].get("KeyType", keyType).asString();
    }
    if (v["Namespaces"].isArray())
    {
        namespaces.clear();
        for (const auto& n : v["Namespaces"])
            namespaces.push_back(n.asString());
    }
    if (v["TunnelWithoutToken"].isBool())
        tunnelWithoutToken = v["TunnelWithoutToken"].asBool() ? 1 : 0;
    for (const auto& a : v["Accounts"])
    {
        Account acc;
        acc.user = a.get("UserName", "").asString();
        acc.password = a.get("Password", "").asString();
        if (a["Privileges"].isUInt())
            acc.privileges = a["Privileges"].asUInt();
        if (!acc.user.empty())
            accounts.push_back(acc);
    }
    if (devices < 1 || devices > 24)
    {
        error = "Devices must be 1 to 24";
        return false;
    }
    if (certMode != "ca" && certMode != "self-signed" && certMode != "default")
    {
        error = "Certificate Mode must be ca, self-signed or default";
        return false;
    }
    if (keyType != "rsa" && keyType != "ec")
    {
        error = "Certificate KeyType must be rsa or ec";
        return false;
    }
    return true;
}

void ChannelSession::clear()
{
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(sessionId, sizeof sessionId);
    OPENSSL_cleanse(sendNonce, sizeof sendNonce);
    OPENSSL_cleanse(recvNonce, sizeof recvNonce);
    keyed = loggedIn = false;
    user.clear();
    privileges = 0;
    kaHash.clear();
    ecdh.reset();
}

static void bumpNonce(uint8_t* nonce)
{
    uint32_t c = uint32_t(nonce[8]) | (uint32_t(nonce[9]) << 8) | (uint32_t(nonce[10]) << 16) |
                 (uint32_t(nonce[11]) << 24);
    ++c;
    for (int i = 0; i < 4; ++i)
        nonce[8 + i] = uint8_t(c >> (8 * i));
}

static Bytes replyFor(const Bytes& req, size_t size)
{
    Bytes r(size, 0);
    putU16(r, kOffLength, uint16_t(size));
    putU16(r, kOffSequence, getU16(req, kOffSequence));
    putU16(r, kOffCommand, getU16(req, kOffCommand));
    r[kOffService] = packetService(req);
    r[kOffFlags] = req.size() > kOffFlags ? req[kOffFlags] : 0;
    return r;
}

static Bytes errorReply(const Bytes& req, uint32_t code)
{
    Bytes r = replyFor(req, 12);
    putU16(r, kOffCommand, kCmdError);
    putU32(r, 8, code);
    return r;
}

static const char* commandName(uint16_t c)
{
    switch (c)
    {
    case kCmdStatus:
        return "GetStatus";
    case kCmdLegacyFlash:
        return "LegacyFlash";
    case kCmdLogin:
        return "Login";
    case kCmdLegacyBlob:
        return "BlobList";
    case kCmdBlob:
        return "Blob";
    case kCmdInfo:
        return "GetWexelInfo";
    case kCmdGetOem:
        return "GetOEM";
    case kCmdGetCertificate:
        return "GetCertificate";
    case kCmdKeyAgreement:
        return "KeyAgreement";
    case kCmdCertLogin:
        return "CertificateLogin";
    case kCmdPing:
        return "Ping";
    default:
        return "Unknown";
    }
}

CController::CController(ControllerConfig cfg) : m_cfg(std::move(cfg)) {}

CController::~CController()
{
    m_media.reset(); // its late entries go to the journal
    if (m_spill)
        std::fclose(m_spill);
}

bool CController::start(std::string& error)
{
    unlink((m_cfg.stateDir + "/" + kJournalSpillFile).c_str()); // of an earlier run
    m_health.setSpillFile(m_cfg.stateDir + "/healthlog-spill.jsonl");
    for (const auto& ns : m_cfg.namespaces)
        m_blobs.addNamespace(ns);
    m_blobs.addNamespace("volatile");
    if (!m_redfish.loadSeed(m_cfg.seedDir, error))
        return false;
    std::vector<std::pair<std::string, uint32_t>> accounts;
    for (const auto& a : m_cfg.accounts)
        accounts.emplace_back(a.user, a.privileges);
    m_redfish.listAccounts(accounts);
    m_redfish.checkPassword = [this](const std::string& u, const std::string& p, uint32_t& privileges)
    { return checkPassword(u, p, &privileges); };
    m_redfish.extraToken = [this](const std::string& t, uint32_t& privileges)
    {
        for (const auto& kv : m_channelTokens)
            if (kv.second.token == t)
            {
                privileges = kv.second.privileges;
                return true;
            }
        return false;
    };
    m_redfish.refuseLogin = [this] { return m_faults.take("RefuseLogin"); };
    m_redfish.mediaBusy = [this] { return m_faults.take("VirtualMediaBusy"); };
    m_redfish.mediaFails = [this] { return m_faults.take("VirtualMediaFails"); };
    m_media = std::make_unique<CVirtualMedia>(m_cfg.stateDir, m_cfg.hostMedia);
    m_media->fetchFails = [this] { return m_faults.take("VirtualMediaFetchFails"); };
    m_media->appearDelayMs = [this] { return m_faults.number("VirtualMediaDelayMs"); };
    m_media->journal = [this](Json::Value entry) { journalEvent(std::move(entry)); };
    m_redfish.media = m_media.get();
    m_redfish.clockOffsetSeconds = m_cfg.clockOffsetSeconds;
    m_redfish.tunnelWithoutToken =
        m_cfg.tunnelWithoutToken >= 0 ? m_cfg.tunnelWithoutToken == 1 : !securityRequired();
    return makeCertificates(error);
}

bool CController::makeCertificates(std::string& error)
{
    const std::string& st = m_cfg.stateDir;
    m_key = m_cfg.keyType == "ec" ? generateP384() : generateRsa(2048);
    // The test CA signs the controller's certificate (mode "ca") and the client certificates
    // of certificate logins; an existing one in the state folder is reused so that several
    // controllers can share it.
    m_ca = readCertPem(st + "/ca.pem");
    m_caKey = readKeyPem(st + "/ca-key.pem");
    if (m_caKey)
        chmod((st + "/ca-key.pem").c_str(), 0600);
    if (!m_ca || !m_caKey)
    {
        m_caKey = generateRsa(2048);
        m_ca = makeCertificate({{"CN", "Nimo Sim Test CA"}, {"O", "WYN Test"}}, m_caKey.get(), nullptr,
                               m_caKey.get(), true, 1);
        if (!m_ca || !writePem(st + "/ca.pem", m_ca.get()) || !writeKeyPem(st + "/ca-key.pem", m_caKey.get()))
        {
            error = "cannot write the test CA into " + st;
            return false;
        }
    }
    std::vector<NameEntry> subject{{"CN", "nimo-sim"}, {"O", "Nimo Systems"}};
    if (m_cfg.certMode == "self-signed")
    {
        m_cert = makeCertificate(subject, m_key.get(), nullptr, m_key.get(), false, 2, kControllerAltNames);
    }
    else if (m_cfg.certMode == "default")
    {
        PkeyPtr fkey = generateRsa(2048);
        X509Ptr factory = makeCertificate({{"CN", "Nimo Factory Default Certificate Authority"},
                                           {"O", "Nimo Systems"},
                                           {"OU", "Firmware"},
                                           {"L", "Austin"},
                                           {"ST", "TX"},
                                           {"C", "US"}},
                                          fkey.get(), nullptr, fkey.get(), true, 3);
        m_cert =
            makeCertificate(subject, m_key.get(), factory.get(), fkey.get(), false, 4, kControllerAltNames);
        if (m_cert && nameOneLine(X509_get_issuer_name(m_cert.get())) != kFactoryDefaultIssuer)
        {
            error = "factory-default issuer does not print as expected";
            return false;
        }
    }
    else
    {
        m_cert =
            makeCertificate(subject, m_key.get(), m_ca.get(), m_caKey.get(), false, 5, kControllerAltNames);
    }
    if (!m_cert)
    {
        error = "cannot make the controller certificate";
        return false;
    }
    if (toDer(m_cert.get()).size() > 3072)
    {
        error = "controller certificate too large";
        return false;
    }
    writePem(st + "/controller.pem", m_cert.get());
    // A client certificate for certificate logins, and one from another authority.
    PkeyPtr ckey = generateRsa(2048);
    X509Ptr client = makeCertificate({{"CN", "wyn-client"}, {"O", "WYN Test"}}, ckey.get(), m_ca.get(),
                                     m_caKey.get(), false, long(time(nullptr)));
    writePem(st + "/client.pem", client.get());
    writeKeyPem(st + "/client-key.pem", ckey.get());
    return true;
}

bool CController::checkPassword(const std::string& user, const std::string& password, uint32_t* privileges)
{
    for (const auto& a : m_cfg.accounts)
    {
        if (a.user != user)
            continue;
        bool ok = a.password.size() == password.size() &&
                  CRYPTO_memcmp(a.password.data(), password.data(), password.size()) == 0;
        if (ok && privileges)
            *privileges = a.privileges;
        return ok;
    }
    return false;
}

int64_t CController::Faults::left(const char* name)
{
    const Json::Value& f = v[name];
    if (f.isBool())
        return f.asBool() ? -1 : 0;
    if (f.isIntegral())
        return f.asInt64();
    return 0;
}

bool CController::Faults::take(const char* name)
{
    Json::Value& f = v[name];
    if (f.isBool())
        return f.asBool();
    if (f.isIntegral() && f.asInt64() > 0)
    {
        f = Json::Int64(f.asInt64() - 1);
        return true;
    }
    if (f.isNull())
        v.removeMember(name);
    return false;
}

// {"Key", "Count"}: applies to requests naming that key; Count times (default 1, -1 always).
bool CController::Faults::takeKey(const char* name, const std::string& key)
{
    if (!v.isMember(name))
        return false;
    Json::Value& f = v[name];
    if (!f.isObject() || f.get("Key", "").asString() != key)
        return false;
    const Json::Int64 count = f.get("Count", 1).asInt64();
    if (count == 0)
        return false;
    if (count > 0)
        f["Count"] = count - 1;
    return true;
}

int64_t CController::Faults::number(const char* name)
{
    const Json::Value& f = v.get(name, Json::Value());
    return f.isIntegral() ? f.asInt64() : 0;
}

// "DelayReplies": one entry {"Ms", "Command", "Count"} or a list of them; an entry without
// "Command" takes every command, one without "Count" applies every time.
int64_t CController::Faults::replyDelay(uint16_t cmd, bool& byEntry)
{
    byEntry = false;
    if (v.isMember("DelayReplies"))
    {
        Json::Value& f = v["DelayReplies"];
        const bool one = f.isObject();
        for (Json::ArrayIndex i = 0; (one || f.isArray()) && i < (one ? 1u : f.size()); ++i)
        {
            Json::Value& e = one ? f : f[i];
            if (!e.isObject() ||
                (e.isMember("Command") && (!e["Command"].isIntegral() || e["Command"].asInt64() != cmd)))
                continue;
            const Json::Int64 count = e.get("Count", -1).isIntegral() ? e.get("Count", -1).asInt64() : -1;
            if (count == 0)
                continue;
            if (count > 0)
                e["Count"] = count - 1;
            byEntry = true;
            return e.get("Ms", 0).isIntegral() ? e.get("Ms", 0).asInt64() : 0;
        }
    }
    return number("DelayMs");
}

// The fault file is read before each request; a changed file starts its counts over.
void CController::loadFaults()
{
    std::string path = m_cfg.stateDir + "/faults.json";
    struct stat st
    {
    };
    std::string text;
    if (stat(path.c_str(), &st) != 0 || !readFile(path, text))
    {
        m_faults.signature.clear();
        m_faults.v = Json::Value(Json::objectValue);
        return;
    }
    std::string sig =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + text;
    if (sig == m_faults.signature)
        return;
    m_faults.signature = sig;
    Json::Value v;
    std::string errs;
    if (!parseJsonText(text, v, &errs) || !v.isObject())
    {
        std::fprintf(stderr, "nimo-sim: ignoring invalid faults.json: %s\n", errs.c_str());
        v = Json::Value(Json::objectValue);
    }
    m_faults.v = v;
}

void CController::journal(Json::Value entry)
{
    entry["N"] = Json::UInt64(++m_requests);
    entry["TimeMs"] = Json::Int64(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count());
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    std::string text = Json::writeString(b, entry);
    if (m_trace)
        std::fprintf(stderr, "nimo-sim: %s\n", text.c_str());
    m_journalBytes += text.size();
    m_journal.push_back(std::move(text));
    while (m_journal.size() > 1 &&
           (m_journalBytes > kJournalMemoryBytes || m_journal.size() > m_journalLimit))
        spillOldest();
}

// The oldest entry moves to the spill file in the state folder, so memory stays bounded and
// dumps stay complete. Should the file fail, the entry is dropped rather than kept.
void CController::spillOldest()
{
    if (!m_spill)
    {
        m_spill = std::fopen((m_cfg.stateDir + "/" + kJournalSpillFile).c_str(), "w");
        if (!m_spill)
            std::fprintf(stderr, "nimo-sim: cannot write %s/%s; older journal entries are lost\n",
                         m_cfg.stateDir.c_str(), kJournalSpillFile);
    }
    if (m_spill)
    {
        std::fputs(m_journal.front().c_str(), m_spill);
        std::fputc('\n', m_spill);
        ++m_spilled;
    }
    m_journalBytes -= m_journal.front().size();
    m_journal.pop_front();
}

// journal.json: the spilled entries, then those in memory, as one array written piece by piece.
bool CController::writeJournal(const std::string& path)
{
    std::string tmp = path + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out)
        return false;
    bool first = true;
    auto entry = [&](const char* text, size_t len)
    {
        std::fputs(first ? "[\n" : ",\n", out);
        std::fwrite(text, 1, len, out);
        first = false;
    };
    if (m_spill && std::fflush(m_spill) == 0)
    {
        if (FILE* in = std::fopen((m_cfg.stateDir + "/" + kJournalSpillFile).c_str(), "rb"))
        {
            char* line = nullptr;
            size_t cap = 0;
            ssize_t n;
            while ((n = getline(&line, &cap, in)) > 0)
                entry(line, size_t(line[n - 1] == '\n' ? n - 1 : n));
            std::free(line);
            std::fclose(in);
        }
    }
    for (const auto& e : m_journal)
        entry(e.data(), e.size());
    std::fputs(first ? "[]\n" : "\n]\n", out);
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    ok = fsync(fileno(out)) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void CController::deviceOpened(int device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value j;
    j["Transport"] = "channel";
    j["Device"] = device;
    j["Event"] = "Open";
    journal(j);
}

void CController::deviceClosed(int device, ChannelSession& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channelTokens.erase(device);
    session.clear();
    Json::Value j;
    j["Transport"] = "channel";
    j["Device"] = device;
    j["Event"] = "Close";
    journal(j);
}

Outcome CController::handleWrite(int device, ChannelSession& s, const Bytes& wire)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    pollControlFile();
    loadFaults();
    m_replyHeld = false;
    Outcome o;
    Json::Value j;
    j["Transport"] = "channel";
    j["Device"] = device;
    j["Bytes"] = Json::UInt64(wire.size());
    if (m_faults.take("BusyWrites"))
    {
        o.busy = true;
        j["Event"] = "BusyWrite";
        journal(j);
        return o;
    }
    if (wire.size() < kHeaderSize)
    {
        j["Event"] = "Runt";
        journal(j);
        return o;
    }
    uint16_t cmd = packetCommand(wire);
    uint8_t svc = packetService(wire), flags = wire[kOffFlags];
    j["Sequence"] = getU16(wire, kOffSequence);
    j["Command"] = cmd;
    j["Service"] = svc;
    j["Name"] = svc == kServiceHealthLog ? "HealthLog" : commandName(cmd);

    Bytes req;
    Bytes reply;
    bool encrypted = false;
    if (packetLength(wire) != wire.size())
    {
        j["Error"] = "length field does not match the packet";
        reply = errorReply(wire, kErrBadLength);
    }
    else if (s.keyed && (flags & kFlagSecured) && isEncryptedKind(cmd, svc))
    {
        encrypted = true;
        if (wire.size() < kHeaderSize + kSessionIdSize + kTagSize)
        {
            j["Error"] = "encrypted packet too short";
            reply = errorReply(wire, kErrBadLength);
        }
        else
        {
            size_t clen = wire.size() - kHeaderSize - kTagSize;
            Bytes plain(clen);
            bool ok = gcmDecrypt(s.key, s.recvNonce, wire.data() + kHeaderSize, clen,
                                 wire.data() + wire.size() - kTagSize, plain.data());
            bumpNonce(s.recvNonce); // the host's counter moved on whatever happens here
            if (!ok)
            {
                j["Error"] = "GCM tag mismatch";
                reply = errorReply(wire, kErrAccessDenied);
            }
            else if (CRYPTO_memcmp(plain.data() + clen - kSessionIdSize, s.sessionId, kSessionIdSize) != 0)
            {
                j["Error"] = "session identifier mismatch";
                reply = errorReply(wire, kErrAccessDenied);
            }
            else
            {
                req.assign(wire.begin(), wire.begin() + kHeaderSize);
                req.insert(req.end(), plain.begin(), plain.end() - kSessionIdSize);
                putU16(req, kOffLength, uint16_t(req.size()));
            }
            OPENSSL_cleanse(plain.data(), plain.size());
        }
    }
    else
    {
        req = wire;
    }
    j["Encrypted"] = encrypted;

    if (reply.empty())
    {
        bool breakNow = m_faults.take("BreakChannel");
        Json::Value& after = m_faults.v["BreakAfter"];
        if (after.isIntegral())
        {
            // N more requests are answered, then the channel breaks once.
            if (after.asInt64() <= 0)
            {
                breakNow = true;
                m_faults.v.removeMember("BreakAfter");
            }
            else
            {
                after = Json::Int64(after.asInt64() - 1);
            }
        }
        else if (after.isNull())
        {
            m_faults.v.removeMember("BreakAfter");
        }
        if (breakNow)
        {
            j["Event"] = "BreakChannel";
            journal(j);
            o.breakChannel = true;
            return o;
        }
        reply = dispatch(device, s, req, encrypted, j);
    }
    if (packetCommand(reply) == kCmdError)
        j["ErrorCode"] = getU32(reply, 8);
    else if (reply.size() >= 12 && svc == 0)
        j["Status"] = getU32(reply, 8);

    if (m_faults.take("DropReplies"))
    {
        j["Dropped"] = true;
        journal(j);
        return o;
    }
    if (s.keyed && isEncryptedKind(packetCommand(reply), packetService(reply)))
    {
        size_t n = reply.size();
        Bytes w(n + kTagSize);
        std::memcpy(w.data(), reply.data(), kHeaderSize);
        putU16(w, kOffLength, uint16_t(n + kTagSize));
        w[kOffFlags] |= kFlagSecured;
        gcmEncrypt(s.key, s.sendNonce, reply.data() + kHeaderSize, n - kHeaderSize, w.data() + kHeaderSize,
                   w.data() + n);
        bumpNonce(s.sendNonce);
        if (m_faults.take("CorruptTag"))
        {
            w[w.size() - 1] ^= 0x5A;
            j["CorruptedTag"] = true;
        }
        OPENSSL_cleanse(reply.data(), reply.size());
        reply = std::move(w);
        j["ReplyEncrypted"] = true;
    }
    o.reply = true;
    o.wire = std::move(reply);
    bool byEntry = false;
    o.delayMs = int(m_faults.replyDelay(cmd, byEntry));
    if (byEntry)
        j["DelayMs"] = o.delayMs;
    if (m_hold.heldCommand(m_faults.v.get("HoldReplies", Json::Value()), m_faults.signature, cmd))
    {
        m_replyHeld = true;
        j["Held"] = true;
    }
    o.held = m_replyHeld;
    journal(j);
    return o;
}

Bytes CController::dispatch(int device, ChannelSession& s, const Bytes& req, bool encrypted, Json::Value& j)
{
    uint16_t cmd = packetCommand(req);
    uint8_t svc = packetService(req);
    bool secured = s.keyed;
    if (svc == kServiceHealthLog)
    {
        if (securityRequired() && !s.loggedIn)
            return errorReply(req, kErrAccessDenied);
        if (cmd != 0 || req.size() < 16)
            return errorReply(req, kErrBadLength);
        Bytes r;
        Json::Value hj;
        bool forget = m_faults.left("ForgetFeeders") != 0;
        bool armed = forget;
        m_health.handle(req, r, hj, forget);
        if (armed && !forget)
            m_faults.take("ForgetFeeders");
        Bytes out = replyFor(req, r.size());
        std::memcpy(out.data() + kHeaderSize, r.data() + kHeaderSize, r.size() - kHeaderSize);
        hj["Result"] = int32_t(getU32(out, 8));
        j["HealthLog"] = hj;
        return out;
    }
    if (svc != 0)
        return errorReply(req, kErrUnknownCommand);

    switch (cmd)
    {
    case kCmdPing:
    {
        Bytes r = replyFor(req, kReplyPing);
        if (req.size() >= 16)
            std::memcpy(r.data() + 8, req.data() + 8, 8);
        return r;
    }
    case kCmdStatus:
        return statusReply(req);
    case kCmdGetCertificate:
        return getCertificate(s, req, j);
    case kCmdKeyAgreement:
        m_channelTokens.erase(device); // a new key agreement ends the channel's login
        return keyAgreement(s, req, j);
    default:
        break;
    }

    bool isLogin = cmd == kCmdLogin || cmd == kCmdCertLogin;
    // On a keyed channel everything else must come encrypted; while security is
    // required, also only after a login.
    if ((secured && !encrypted) || (securityRequired() && (!secured || (!isLogin && !s.loggedIn))))
    {
        j["Error"] = "access denied";
        return errorReply(req, kErrAccessDenied);
    }
    if (!isLogin && m_faults.take("AccessDenied"))
    {
        j["Error"] = "access denied (fault)";
        return errorReply(req, kErrAccessDenied);
    }
    switch (cmd)
    {
    case kCmdLogin:
    {
        Bytes r = login(s, req, j);
        if (s.loggedIn)
            m_channelTokens[device] = {hexOf(s.sessionId, kSessionIdSize), s.privileges};
        else
            m_channelTokens.erase(device);
        return r;
    }
    case kCmdCertLogin:
    {
        Bytes r = certLogin(s, req, j);
        if (s.loggedIn)
            m_channelTokens[device] = {hexOf(s.sessionId, kSessionIdSize), s.privileges};
        return r;
    }
    case kCmdInfo:
        return replyFor(req, kReplyInfo);
    case kCmdBlob:
        return blobCommand(s, req, secured, j);
    case kCmdLegacyBlob:
        return legacyList(req, secured, j);
    case kCmdGetOem:
        return repositoryFile(req, j);
    case kCmdLegacyFlash:
        return legacyFlash(req, j);
    default:
        return errorReply(req, kErrUnknownCommand);
    }
}

Bytes CController::statusReply(const Bytes& req)
{
    Bytes r = replyFor(req, kReplyStatus);
    r[16] = uint8_t(m_cfg.fwMinor);
    r[17] = uint8_t(m_cfg.fwMajor);
    if (m_cfg.fwYear)
    {
        uint16_t d = uint16_t((m_cfg.fwDay & 31) << 1 | (m_cfg.fwMonth & 15) << 6 |
                              ((m_cfg.fwYear - 1990) & 63) << 10);
        putU16(r, 20, d);
    }
    r[68] = uint8_t(m_cfg.controllerType);
    r[71] = uint8_t(m_cfg.generation);
    r[72] = uint8_t(m_cfg.securityState);
    return r;
}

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

Bytes CController::keyAgreement(ChannelSession& s, const Bytes& req, Json::Value& j)
{
    Bytes r = replyFor(req, kReplyKeyAgreement);
    auto fail = [&](uint32_t status, const char* why)
    {
        j["Error"] = why;
        s.keyed = s.loggedIn = false;
        putU32(r, 8, status);
        return r;
    };
    if (m_cfg.effectiveGeneration() < 5)
        return fail(1, "no channel security on this generation");
    if (req.size() < 901)
        return fail(1, "short key agreement request");
    bool ecdh = req[900] == 1;
    j["Method"] = ecdh ? "ECDH" : "RSA";
    if (m_cfg.securityState > 5 && !ecdh)
        return fail(1, "this security state requires ECDH");
    Bytes key;
    uint16_t len = getU16(req, 8);
    if (len > 256)
        return fail(1, "key field too long");
    if (ecdh)
    {
        Bytes secret;
        if (!s.ecdh)
            return fail(2, "no controller ECDH key: get the certificate first");
        if (!ecdhSecret(s.ecdh.get(), req.data() + 10, len, secret))
            return fail(2, "invalid host ECDH key");
        key = deriveSessionKey(secret);
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    else
    {
        if (EVP_PKEY_get_base_id(m_key.get()) != EVP_PKEY_RSA)
            return fail(3, "RSA key agreement needs an RSA certificate");
        Bytes wrap;
        if (!rsaDecrypt(m_key.get(), req.data() + 10, len, wrap) || wrap.size() != 32)
            return fail(3, "cannot unwrap the wrapping key");
        uint16_t wlen = getU16(req, 284);
        if (wlen > 598 || !aes256CbcDecrypt(wrap.data(), req.data() + 266, req.data() + 286, wlen, key) ||
            key.size() != 32)
        {
            OPENSSL_cleanse(wrap.data(), wrap.size());
            return fail(3, "cannot unwrap the session key");
        }
        OPENSSL_cleanse(wrap.data(), wrap.size());
    }
    s.ecdh.reset();
    std::memcpy(s.key, key.data(), 32);
    OPENSSL_cleanse(key.data(), key.size());
    std::memcpy(s.recvNonce, req.data() + 884, 12);
    Bytes nonce = randomBytes(12);
    std::memcpy(s.sendNonce, nonce.data(), 12);
    putBytes(r, 12, nonce.data(), 12);
    Bytes h(req.begin() + 8, req.begin() + 901);
    h.insert(h.end(), r.begin() + 8, r.begin() + 28);
    s.kaHash = sha384(h);
    s.keyed = true;
    s.loggedIn = false;
    std::memset(s.sessionId, 0, sizeof s.sessionId);
    return r;
}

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
    bool ok = !m_faults.take("RefuseLogin") && checkPassword(user, password, &priv);
    OPENSSL_cleanse(&password[0], password.size());
    if (!ok)
    {
        j["Error"] = "login refused";
        s.loggedIn = false;
        std::memset(s.sessionId, 0, sizeof s.sessionId);
        putU32(r, 8, 1);
        return r;
    }
    Bytes id = randomBytes(32);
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
    if (clen == 0 || clen > 3064 || slen == 0 || slen > 512)
        return fail("invalid lengths");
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
    if (m_faults.take("RefuseLogin"))
        return fail("login refused (fault)");
    Bytes id = randomBytes(32);
    if (id[0] == 0)
        id[0] = 1;
    std::memcpy(s.sessionId, id.data(), 32);
    s.loggedIn = true;
    s.user = j["Subject"].asString();
    s.privileges = 0x7FFFFFFF;
    putBytes(r, 12, id.data(), 32);
    return r;
}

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
        Bytes header =
            req.size() >= 428 ? Bytes(req.begin() + 60, req.begin() + 428) : CBlobStore::defaultHeader();
        st = m_blobs.create(ns, key, header, getText(req, 428, 64));
        break;
    }
    case 2:
    {
        uint32_t off = getU32(req, 124), len = getU32(req, 128);
        std::string etag;
        if (req.size() > 132 && req[132] != 0xFF)
            etag = getText(req, 132, 64);
        j["Offset"] = off;
        j["Length"] = len;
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
    putU16(r, kOffLength, uint16_t(r.size()));
    putU32(r, 8, st);
    return r;
}

Bytes CController::redfishTunnel(const Bytes& req, bool secured, Json::Value& j)
{
    Bytes r = replyFor(req, 20);
    uint32_t location = getU32(req, 12);
    std::string respNs = getText(req, 16, 16), respKey = getText(req, 32, 32);
    std::string text;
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
        text.assign(b->data.begin(), b->data.end());
    }
    else
    {
        return status(kBlobInvalidArgument);
    }
    std::string resp = redfish(text, CRedfishService::Transport::Tunnel, j);
    size_t room = (secured ? kMaxPacket - kTagSize : kMaxPacket) - 20;
    if (resp.size() <= room)
    {
        r.resize(20 + resp.size());
        putU32(r, 12, 0);
        putU32(r, 16, uint32_t(resp.size()));
        putBytes(r, 20, resp.data(), resp.size());
        return status(kBlobOk);
    }
    if (respKey.empty() || !m_blobs.hasNamespace(respNs))
        return status(kBlobInvalidArgument);
    m_blobs.put(respNs, respKey, Bytes(resp.begin(), resp.end()));
    j["ResponseBlob"] = respNs + ":" + respKey;
    putU32(r, 12, 1);
    r.resize(16);
    return status(kBlobOk);
}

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
    size_t room = (secured ? kMaxPacket - kTagSize : kMaxPacket) - 44 - 1;
    std::string text;
    uint32_t count = 0;
    size_t i = start;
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

static std::string lowerText(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

static Json::Value maskedRequest(const HttpRequest& req)
{
    Json::Value v;
    Json::Value headers(Json::arrayValue);
    for (const auto& h : req.headers)
    {
        Json::Value e(Json::arrayValue);
        e.append(h.first);
        std::string n;
        for (char c : h.first)
            n.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        e.append(n == "x-auth-token" || n == "authorization" ? std::string("(hidden)") : h.second);
        headers.append(e);
    }
    v["Headers"] = headers;
    Json::Value body;
    if (parseJsonText(req.body, body) && body.isObject() && body.isMember("Password"))
    {
        body["Password"] = "(hidden)";
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        v["Body"] = Json::writeString(b, body);
    }
    else if (!body.isObject() && lowerText(req.body).find("password") != std::string::npos)
    {
        // A body that cannot be read may still carry a password.
        v["Body"] = "(hidden: not a JSON object, names a password)";
    }
    else
    {
        bool printable = true;
        for (unsigned char c : req.body)
            printable = printable && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
        v["Body"] =
            printable ? req.body : hexOf(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
        if (!printable)
            v["BodyEncoding"] = "hex";
    }
    return v;
}

// The "BrokenReplyHeader" fault: a matching request is not carried out and is answered with a
// status line that reads well and a header line without a colon, as a controller that garbles its
// reply would send. {"Path", "Method", "Count"} as for "RedfishReply" ("WRITE": PUT, PATCH, POST).
static bool brokenHeaderReply(Json::Value& f, const HttpRequest& req, std::string& reply)
{
    if (!f.isObject() || f.get("Count", 1).asInt64() == 0)
        return false;
    const std::string path = f.get("Path", "").asString(), method = f.get("Method", "").asString();
    const bool write = req.method == "PUT" || req.method == "PATCH" || req.method == "POST";
    if (!(method.empty() || method == req.method || (method == "WRITE" && write)))
        return false;
    if (!path.empty() && CRedfishService::normalize(req.path).find(CRedfishService::normalize(path)) != 0)
        return false;
    if (f.get("Count", 1).asInt64() > 0)
        f["Count"] = Json::Int64(f.get("Count", 1).asInt64() - 1);
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nthis header line has no colon\r\n\r\n{}";
    return true;
}

std::string CController::redfish(const std::string& text, CRedfishService::Transport t, Json::Value& j)
{
    HttpRequest req;
    std::string err;
    Json::Value rj;
    HttpResponse resp;
    if (!parseHttpRequest(text, req, err))
    {
        rj["Error"] = err;
        resp = errorResponse(400, "Base.1.8.MalformedJSON", "The request could not be parsed: " + err);
    }
    else
    {
        rj = maskedRequest(req);
        std::string broken;
        if (brokenHeaderReply(m_faults.v["BrokenReplyHeader"], req, broken))
        {
            rj["BrokenReplyHeader"] = true;
            rj["Method"] = req.method;
            rj["Path"] = req.target;
            rj["Status"] = 200;
            j["Redfish"] = rj;
            return broken;
        }
        Json::Value& f = m_faults.v["RedfishReply"];
        bool forced = false;
        if (f.isObject() && f.get("Count", 1).asInt64() != 0)
        {
            std::string path = f.get("Path", "").asString(), method = f.get("Method", "").asString();
            // "WRITE" stands for every PUT, PATCH and POST.
            bool methodMatches =
                method.empty() || method == req.method ||
                (method == "WRITE" && (req.method == "PUT" || req.method == "PATCH" || req.method == "POST"));
            bool matches = (path.empty() || CRedfishService::normalize(req.path).find(
                                                CRedfishService::normalize(path)) == 0) &&
                           methodMatches;
            // "Skip": so many matching requests are answered as usual first, so that exactly the
            // Nth one fails.
            if (matches && f.get("Skip", 0).asInt64() > 0)
            {
                f["Skip"] = Json::Int64(f.get("Skip", 0).asInt64() - 1);
                matches = false;
            }
            if (matches)
            {
                forced = true;
                if (f.get("Count", 1).asInt64() > 0)
                    f["Count"] = Json::Int64(f.get("Count", 1).asInt64() - 1);
                resp.status = f.get("Status", 500).asInt();
                resp.headers.emplace_back("Content-Type", "application/json");
                resp.body = f.get("Body", "").asString();
                rj["Forced"] = true;
                rj["Method"] = req.method;
                rj["Path"] = req.target;
            }
        }
        if (!forced)
        {
            Json::Value acted = m_taskQueue.beforeRequest(m_faults.v["TaskQueueScript"], m_redfish, req);
            if (!acted.empty())
                rj["TaskQueueScript"] = acted;
            resp = m_redfish.handle(req, t, rj);
        }
    }
    // A HEAD reply has no body, a forced one neither.
    resp.headOnly = resp.headOnly || req.method == "HEAD";
    rj["Status"] = resp.status;
    if (m_hold.heldRedfish(m_faults.v.get("HoldReplies", Json::Value()), m_faults.signature, req.method,
                           req.path))
    {
        m_replyHeld = true;
        rj["Held"] = true;
    }
    j["Redfish"] = rj;
    return resp.text();
}

void CController::journalEvent(Json::Value entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    journal(std::move(entry));
}

bool CController::holdingReplies()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadFaults();
    return CReplyHold::armed(m_faults.v.get("HoldReplies", Json::Value()));
}

std::string CController::handleHttps(const std::string& request, const std::string& clientCertUser,
                                     uint64_t connection, bool* held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadFaults();
    m_replyHeld = false;
    Json::Value j;
    j["Transport"] = "https";
    if (connection)
        j["Connection"] = Json::UInt64(connection);
    HttpRequest req;
    std::string err;
    // A TLS client certificate login: the certificate itself is the credential.
    if (parseHttpRequest(request, req, err) && req.method == "GET" &&
        CRedfishService::normalize(req.path) == "/html/login_cert.html")
    {
        HttpResponse resp;
        if (clientCertUser.empty())
        {
            resp = errorResponse(401, "Base.1.8.NoValidSession", "A client certificate is required.");
        }
        else
        {
            auto sess = m_redfish.createSession(clientCertUser, kPrivAll);
            resp.headers.emplace_back("Content-Type", "text/html");
            resp.headers.emplace_back("X-Auth-Token", sess.first);
            resp.headers.emplace_back("Location", sess.second);
            resp.body = "<html><body>OK</body></html>";
        }
        Json::Value rj;
        rj["Method"] = req.method;
        rj["Path"] = req.target;
        rj["Status"] = resp.status;
        rj["ClientCertificate"] = clientCertUser;
        j["Redfish"] = rj;
        journal(j);
        return resp.text();
    }
    std::string out = redfish(request, CRedfishService::Transport::Https, j);
    if (held)
        *held = m_replyHeld;
    journal(j);
    return out;
}

void CController::checkControlFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    pollControlFile();
}

void CController::dumpState(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dumpLocked(reason);
}

void CController::dumpLocked(const std::string& reason)
{
    const std::string& d = m_cfg.stateDir;
    writeFileAtomic(d + "/redfish.json", styled(m_redfish.treeJson()));
    writeFileAtomic(d + "/blobs.json", [this](FILE* f) { return m_blobs.writeJson(f); });
    writeFileAtomic(d + "/healthlog.json", [this](FILE* f) { return m_health.writeJson(f); });
    writeJournal(d + "/journal.json");
    Json::Value done;
    done["Dump"] = Json::UInt64(++m_dumps);
    done["Reason"] = reason;
    done["Requests"] = Json::UInt64(m_requests);
    writeFileAtomic(d + "/dump-done.json", styled(done));
    // What the dump took goes back to the system, so that memory stays flat over a long run.
    malloc_trim(0);
}

// A test asks for a dump by creating "dump-request" in the state folder.
void CController::pollControlFile()
{
    std::string path = m_cfg.stateDir + "/dump-request";
    if (access(path.c_str(), F_OK) == 0)
    {
        unlink(path.c_str());
        dumpLocked("control file");
    }
}

} // namespace nimo
