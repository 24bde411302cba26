/*
 * Answers command packets from a channel device the way a management controller would, with faults
 * switched on from a file. ControllerConfig::load() reads the seed, and start() fills the stores,
 * wires the Redfish and media parts to this object and makes the certificates; it has to succeed
 * before packets are served. handleWrite() then takes each packet under m_mutex: it checks and
 * decrypts it, passes it to dispatch(), encrypts the reply and journals the result. The
 * ChannelSession carries keys, nonces and login from one packet to the next, while m_channelTokens
 * lets the Redfish side accept a channel's login.
 */
#include "controller.h"
#include "controller_p.h"
#include "faultswitches.h"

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

bool parseJsonText(const std::string& text, Json::Value& out, std::string* errs)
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
        // Drops what was built before the throw, so the caller finds null and not a partial tree.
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
    // The call stands left of the && so that it runs even after an earlier failure; in the same
    // way the file is closed on each path. The rename comes after fsync and only if all went well,
    // otherwise path keeps its former content.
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

// A key that is missing or of another type leaves its field at the preset value. The default
// accounts come in only when controller.json cannot be read; a file that lists no accounts adds
// none.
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
        // sscanf returns the number of fields converted, so "2024-05" gives 2 and is refused.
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
        // The current value serves as the default, so a Certificate object may name just one of
        // the two.
        certMode = v["Certificate"].get("Mode", certMode).asString();
        keyType = v["Certificate"].get("KeyType", keyType).asString();
    }
    if (v["Namespaces"].isArray())
    {
        // A list in the file replaces the preset namespaces instead of adding to them.
        namespaces.clear();
        for (const auto& n : v["Namespaces"])
            namespaces.push_back(n.asString());
    }
    // Three states: 1 and 0 are explicit choices, and a negative value leaves the decision to
    // start().
    if (v["TunnelWithoutToken"].isBool())
        tunnelWithoutToken = v["TunnelWithoutToken"].asBool() ? 1 : 0;
    for (const auto& a : v["Accounts"])
    {
        Account acc;
        acc.user = a.get("UserName", "").asString();
        acc.password = a.get("Password", "").asString();
        // Without a usable Privileges number the account keeps what Account sets by itself. An
        // entry with no user name is skipped below.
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

// Ends the session and wipes its secrets. OPENSSL_cleanse is used because a compiler may drop a
// plain memset on memory that is not read again. With keyed false, handleWrite() treats later
// packets as clear text until keyed is set again.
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

// Adds one to the little-endian 32-bit counter in bytes 8 to 11 and leaves the first eight bytes
// alone. Counter bytes FF 00 00 00 become 00 01 00 00. GCM needs a fresh nonce for each message
// under one key, so this must run once per message, in step with the other side.
static void bumpNonce(uint8_t* nonce)
{
    uint32_t c = uint32_t(nonce[8]) | (uint32_t(nonce[9]) << 8) | (uint32_t(nonce[10]) << 16) |
                 (uint32_t(nonce[11]) << 24);
    ++c;
    for (int i = 0; i < 4; ++i)
        nonce[8 + i] = uint8_t(c >> (8 * i));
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

CController::CController(ControllerConfig cfg) : m_cfg(std::move(cfg))
{
    // Works beside the byte limit, and takes effect once start() has given the journal its spill
    // file.
    m_journal.setMaxEntries(50000);
}

CController::~CController()
{
    m_media.reset(); // its late entries go to the journal
}

// Sets the spill files first, so that entries can move out from the start, and loads the seed
// before the accounts are listed in m_redfish. The callbacks that reach m_channelTokens or
// m_faults take no lock of their own, so whoever calls them must hold m_mutex already.
bool CController::start(std::string& error)
{
    m_journal.setSpillFile(m_cfg.stateDir + "/" + kJournalSpillFile);
    m_health.setSpillFile(m_cfg.stateDir + "/healthlog-spill.jsonl");
    for (const auto& ns : m_cfg.namespaces)
        m_blobs.addNamespace(ns);
    // Present whatever the configuration lists; adding a name twice keeps the one namespace.
    m_blobs.addNamespace("volatile");
    if (!m_redfish.loadSeed(m_cfg.seedDir, error))
        return false;
    std::vector<std::pair<std::string, uint32_t>> accounts;
    for (const auto& a : m_cfg.accounts)
        accounts.emplace_back(a.user, a.privileges);
    m_redfish.listAccounts(accounts);
    m_redfish.checkPassword = [this](const std::string& u, const std::string& p, uint32_t& privileges)
    { return checkPassword(u, p, &privileges); };
    // Lets a Redfish request use the login of a channel. The token is the hex text of the session
    // identifier, stored by dispatch() at login and erased when the device closes or agrees on a
    // new key.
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
    // Reads the switch without counting it down, unlike the take() callbacks above: a nonzero
    // number holds until the fault file changes.
    m_redfish.weakETagsAsIssued = [this]
    {
        const Json::Value w = m_faults.v.get("WeakETags", false);
        return w.isBool() ? w.asBool() : w.isNumeric() && w.asDouble() != 0;
    };
    m_media = std::make_unique<CVirtualMedia>(m_cfg.stateDir, m_cfg.hostMedia);
    m_media->fetchFails = [this] { return m_faults.take("VirtualMediaFetchFails"); };
    m_media->appearDelayMs = [this] { return m_faults.number("VirtualMediaDelayMs"); };
    m_media->journal = [this](Json::Value entry) { journalEvent(std::move(entry)); };
    m_redfish.media = m_media.get();
    m_redfish.clockOffsetSeconds = m_cfg.clockOffsetSeconds;
    // An explicit 0 or 1 wins. Left negative, the tunnel works without a token just when security
    // is not required.
    m_redfish.tunnelWithoutToken =
        m_cfg.tunnelWithoutToken >= 0 ? m_cfg.tunnelWithoutToken == 1 : !securityRequired();
    return makeCertificates(error);
}

// Makes the controller's key and a certificate signed according to certMode: by the test CA, by
// its own key, or by a factory authority made on the spot. The CA is needed in all three modes,
// since it also signs the client certificate at the end.
bool CController::makeCertificates(std::string& error)
{
    const std::string& st = m_cfg.stateDir;
    m_key = m_cfg.keyType == "ec" ? generateP384() : generateRsa(2048);
    // The test CA signs the controller's certificate (mode "ca") and the client certificates
    // of certificate logins; an existing one in the state folder is reused so that several
    // controllers can share it.
    m_ca = readCertPem(st + "/ca.pem");
    m_caKey = readKeyPem(st + "/ca-key.pem");
    // Narrows a key file found in the folder to its owner, whatever mode it had.
    if (m_caKey)
        chmod((st + "/ca-key.pem").c_str(), 0600);
    // Certificate and key are replaced together even if just one is missing, because a new key
    // would not match the old certificate.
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
        // This authority's key is never written out and is gone when the block ends.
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
        // The printed issuer comes from the name entries above, so a change to them must be
        // matched in kFactoryDefaultIssuer or the start fails here.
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
    // Measured in DER, not in the longer PEM text: 3072 bytes pass, 3073 do not.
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

// The first account with the name decides, so a later duplicate is not consulted. privileges may
// be null and is written only on success.
bool CController::checkPassword(const std::string& user, const std::string& password, uint32_t* privileges)
{
    for (const auto& a : m_cfg.accounts)
    {
        if (a.user != user)
            continue;
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides; its time does not depend on where they differ.
        bool ok = a.password.size() == password.size() &&
                  CRYPTO_memcmp(a.password.data(), password.data(), password.size()) == 0;
        if (ok && privileges)
            *privileges = a.privileges;
        return ok;
    }
    return false;
}

// Looks at a switch without using it up: -1 for true, 0 for off, otherwise the count. dispatch()
// needs this when it learns only afterwards whether the fault was applied.
int64_t CController::Faults::left(const char* name)
{
    const Json::Value& f = v[name];
    if (f.isBool())
        return f.asBool() ? -1 : 0;
    if (f.isIntegral())
        return f.asInt64();
    return 0;
}

// Uses a switch once. A count of 2 answers true, true and then false, staying at 0; a plain true
// does not run out.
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
    // Looking up an absent name with operator[] has just inserted a null, which is taken out
    // again.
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
    // With Count 2, two matches store 1 and then 0, and the third request is passed over by the
    // test above. A negative count is not changed and so applies for good.
    if (count > 0)
        f["Count"] = count - 1;
    return true;
}

int64_t CController::Faults::number(const char* name)
{
    // Unlike operator[], get() adds no member for an absent name. It returns a copy, which the
    // const reference keeps alive.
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
        // A single object is walked as a list of one. The first entry that matches and has uses
        // left sets the delay: with {"Ms": 500, "Count": 1} followed by {"Ms": 100}, the first
        // reply waits 500 and the later ones 100.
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
    // byEntry stays false here, so handleWrite() applies this general delay without journalling
    // it.
    return number("DelayMs");
}

// "BreakChannel", or "BreakAfter" once its N more requests were answered (then it is gone).
bool CController::Faults::breakChannelNow()
{
    bool breakNow = take("BreakChannel");
    Json::Value& after = v["BreakAfter"];
    // With BreakAfter 2, the first two calls store 1 and 0 and let the request through; the third
    // finds 0 and breaks the channel.
    if (after.isIntegral())
    {
        // N more requests are answered, then the channel breaks once.
        if (after.asInt64() <= 0)
        {
            breakNow = true;
            // after refers to the member removed here, so it must not be used past this point.
            v.removeMember("BreakAfter");
        }
        else
        {
            after = Json::Int64(after.asInt64() - 1);
        }
    }
    else if (after.isNull())
    {
        v.removeMember("BreakAfter");
    }
    return breakNow;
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
        // Forgetting the signature makes the same file count as new when it comes back.
        m_faults.signature.clear();
        m_faults.v = Json::Value(Json::objectValue);
        return;
    }
    // The modification time is part of the signature, so writing the same text again also restarts
    // the counts. With an equal signature the tree in m_faults.v, with its counts already taken
    // down, stays in use.
    std::string sig =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + text;
    if (sig == m_faults.signature)
        return;
    // Stored before parsing, so an invalid file is reported once and not at each request.
    m_faults.signature = sig;
    Json::Value v;
    std::string errs;
    if (!parseJsonText(text, v, &errs) || !v.isObject())
    {
        std::fprintf(stderr, "nimo-sim: ignoring invalid faults.json: %s\n", errs.c_str());
        v = Json::Value(Json::objectValue);
    }
    // A switch of the wrong form is named and left out; the rest still apply.
    for (const std::string& line : dropUnusableFaults(v))
        std::fprintf(stderr, "nimo-sim: %s\n", line.c_str());
    m_faults.v = v;
}

// Numbers the entry and stamps it with the milliseconds since m_start, on a clock that changes to
// the system time do not move. It takes no lock: the callers here hold m_mutex, and a std::mutex
// cannot be locked twice by one thread.
void CController::journal(Json::Value entry)
{
    entry["N"] = Json::UInt64(++m_requests);
    entry["TimeMs"] = Json::Int64(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count());
    Json::StreamWriterBuilder b;
    // No indentation puts the whole entry on one line, which the journal needs because its spill
    // file is read back line by line.
    b["indentation"] = "";
    std::string text = Json::writeString(b, entry);
    if (m_trace)
        std::fprintf(stderr, "nimo-sim: %s\n", text.c_str());
    m_journal.add(std::move(text));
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
        // The separator goes before an entry, not after it, so the array has no trailing comma.
        // Without entries, first is still true at the end and the file holds just "[]".
        std::fputs(first ? "[\n" : ",\n", out);
        std::fwrite(text, 1, len, out);
        first = false;
    };
    m_journal.forEach(entry);
    std::fputs(first ? "[]\n" : "\n]\n", out);
    // The single writes above are not checked; ferror() reports whether one of them failed.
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
    // The token ends with the channel, so Redfish requests that carry it no longer match in
    // extraToken.
    m_channelTokens.erase(device);
    session.clear();
    Json::Value j;
    j["Transport"] = "channel";
    j["Device"] = device;
    j["Event"] = "Close";
    journal(j);
}

// Takes one packet and says in the Outcome what the device does next: report busy, break the
// channel, or send a reply, perhaps delayed or held. A runt or a dropped reply sets none of these.
Outcome CController::handleWrite(int device, ChannelSession& s, const Bytes& wire)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs before the packet is handled, so a dump asked for beforehand shows the state without
    // this command.
    pollControlFile();
    loadFaults();
    // Cleared for each packet, so that a hold on the last reply does not carry over.
    m_replyHeld = false;
    Outcome o;
    Json::Value j;
    j["Transport"] = "channel";
    j["Device"] = device;
    j["Bytes"] = Json::UInt64(wire.size());
    // Comes before decryption, so recvNonce has not moved and the host can send the same packet
    // again.
    if (m_faults.take("BusyWrites"))
    {
        o.busy = true;
        j["Event"] = "BusyWrite";
        journal(j);
        return o;
    }
    // Too short to hold the header fields that an error reply would be built from.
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
        // Packets that fail the condition above go on as clear text with encrypted false, and
        // dispatch() decides whether that is allowed.
        encrypted = true;
        // Also ensures that the plain text holds at least a session identifier, which the
        // arithmetic on clen below relies on.
        if (wire.size() < kHeaderSize + kSessionIdSize + kTagSize)
        {
            j["Error"] = "encrypted packet too short";
            reply = errorReply(wire, kErrBadLength);
        }
        else
        {
            // Between header and tag lies the encrypted part: the payload, followed by the session
            // identifier.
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
                // Rebuilds the request as a clear packet without session identifier and tag. The
                // length field is set to the new size, so that it agrees with what the command
                // handlers get.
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
        // Asked only for packets that passed the checks above, so a malformed or refused packet
        // does not use up BreakAfter.
        const bool breakNow = m_faults.breakChannelNow();
        if (breakNow)
        {
            j["Event"] = "BreakChannel";
            journal(j);
            o.breakChannel = true;
            // Leaves before dispatch(), so the command that breaks the channel is not carried out.
            return o;
        }
        reply = dispatch(device, s, req, encrypted, j);
    }
    // The four bytes at offset 8 are the error code in an error reply and the status in other
    // replies of service 0, hence the test for 12 bytes.
    if (packetCommand(reply) == kCmdError)
        j["ErrorCode"] = getU32(reply, 8);
    else if (reply.size() >= 12 && svc == 0)
        j["Status"] = getU32(reply, 8);

    // The command has taken effect by now; only its answer is lost. sendNonce does not move, as
    // nothing was encrypted.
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
        // The header stays readable and the tag is added at the end, so a reply of n bytes goes
        // out as n + kTagSize. Replies carry no session identifier inside, unlike requests.
        putU16(w, kOffLength, uint16_t(n + kTagSize));
        w[kOffFlags] |= kFlagSecured;
        gcmEncrypt(s.key, s.sendNonce, reply.data() + kHeaderSize, n - kHeaderSize, w.data() + kHeaderSize,
                   w.data() + n);
        bumpNonce(s.sendNonce);
        // Flipping bits of the last tag byte after the nonce has moved makes the host's tag check
        // fail while the counters stay in step.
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
    // Looked up by the request's command and reached only for replies that are sent, so a dropped
    // reply uses up no DelayReplies count.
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

// Routes a clear request through three stages: the health log service, the commands open to a
// channel without login, and the rest behind the access check. Details for the journal go into j.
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
        // handle() gets forget by reference. If it comes back cleared, the fault was applied, and
        // only then is one use taken from the count.
        bool forget = m_faults.left("ForgetFeeders") != 0;
        bool armed = forget;
        m_health.handle(req, r, hj, forget);
        if (armed && !forget)
            m_faults.take("ForgetFeeders");
        Bytes out = replyFor(req, r.size());
        // Copies only what follows the header, so the header made by replyFor() stays.
        std::memcpy(out.data() + kHeaderSize, r.data() + kHeaderSize, r.size() - kHeaderSize);
        // Made signed so that a negative result reads as one in the journal.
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
        // Echoes eight bytes of the request; a shorter ping is still answered, without the echo.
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

    // Frees the two login commands from needing an earlier login, but not from encryption: on a
    // keyed channel they must come encrypted too, and while security is required an unkeyed
    // channel cannot log in.
    bool isLogin = cmd == kCmdLogin || cmd == kCmdCertLogin;
    // On a keyed channel everything else must come encrypted; while security is
    // required, also only after a login.
    if ((secured && !encrypted) || (securityRequired() && (!secured || (!isLogin && !s.loggedIn))))
    {
        j["Error"] = "access denied";
        return errorReply(req, kErrAccessDenied);
    }
    // Logins are spared and, as isLogin is tested first, do not use up the count.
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
        // The token follows the session's state after the call, so a login that leaves the session
        // logged out also drops the token of an earlier one.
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

// Serves a dump request when no packet arrives, taking the lock that pollControlFile() leaves to
// its caller.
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

// Needs m_mutex held, so that all the files show the same moment.
void CController::dumpLocked(const std::string& reason)
{
    const std::string& d = m_cfg.stateDir;
    writeFileAtomic(d + "/redfish.json", styled(m_redfish.treeJson()));
    writeFileAtomic(d + "/blobs.json", [this](FILE* f) { return m_blobs.writeJson(f); });
    writeFileAtomic(d + "/healthlog.json", [this](FILE* f) { return m_health.writeJson(f); });
    writeJournal(d + "/journal.json");
    // dump-done.json is written last: once its Dump number has risen, the other files of this dump
    // have been dealt with.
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
        // Removed before the dump starts, so a request created while it runs stays in place and is
        // served by the next poll.
        unlink(path.c_str());
        dumpLocked("control file");
    }
}

} // namespace nimo
