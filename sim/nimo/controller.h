// The controller side of the host channel: framing, channel security, the ZOMI
// commands, the BLOB store, the Redfish tunnel and the health log.
#pragma once

#include "blobstore.h"
#include "boundedlog.h"
#include "crypto.h"
#include "healthlog.h"
#include "redfish.h"
#include "replyhold.h"
#include "taskqueue.h"
#include "virtualmedia.h"
#include "wire.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimo
{

struct Account
{
    std::string user, password;
    uint32_t privileges = 0x7FFFFFFF;
};

struct ControllerConfig
{
    std::string seedDir, stateDir;
    int controllerType = 6, generation = 5, fwMajor = 2, fwMinor = 30;
    int fwYear = 0, fwMonth = 0, fwDay = 0; // 0: date unknown
    int securityState = 3;
    std::string passString = "NIMO5-PASS";
    std::vector<Account> accounts;
    std::string certMode = "ca"; // "ca", "self-signed" or "default"
    std::string keyType = "rsa"; // "rsa" (2048) or "ec" (P-384)
    std::vector<std::string> namespaces{"volatile", "tmp"};
    int devices = 8;
    int64_t clockOffsetSeconds = 0; // the controller's clock against the host's
    // Redfish over the channel without a token; default: only while security is not required.
    int tunnelWithoutToken = -1;
    // Inside a test host: inserted virtual media appear in the host (drives, the floppy's mount).
    bool hostMedia = false;

    // The generation as the host derives it from the status reply.
    int effectiveGeneration() const
    {
        if (controllerType < 4)
            return 1;
        if (controllerType == 4)
            return 2;
        if (controllerType == 5)
            return 3;
        return generation ? generation : 3;
    }
    // Reads <seed>/controller.json over the defaults.
    bool load(std::string& error);
    static std::vector<Account> defaultAccounts();
};

// Per-device channel state; a close of the device ends it.
struct ChannelSession
{
    bool keyed = false;
    uint8_t key[32]{};
    uint8_t recvNonce[12]{}; // the host's send nonce
    uint8_t sendNonce[12]{}; // ours
    uint8_t sessionId[32]{};
    bool loggedIn = false;
    std::string user;
    uint32_t privileges = 0;
    Bytes kaHash;
    PkeyPtr ecdh; // our ephemeral key from the last certificate request

    void clear();
    ~ChannelSession() { clear(); }
};

// What to do with one written packet.
struct Outcome
{
    bool reply = false;
    Bytes wire;
    int delayMs = 0;
    bool breakChannel = false; // no reply; the device fails until closed
    bool held = false;         // the reply waits while faults.json "HoldReplies" is set
    bool busy = false;         // the write itself is refused with EBUSY
};

class CController
{
public:
    explicit CController(ControllerConfig cfg);
    ~CController();
    CController(const CController&) = delete;
    CController& operator=(const CController&) = delete;
    bool start(std::string& error);

    Outcome handleWrite(int device, ChannelSession& session, const Bytes& wire);
    void deviceOpened(int device);
    void deviceClosed(int device, ChannelSession& session);

    // Over HTTPS; clientCertUser is set when a verified client certificate came with it.
    // connection numbers the TLS connection in the journal.
    // held is set when the reply is to wait while holdingReplies().
    std::string handleHttps(const std::string& request, const std::string& clientCertUser,
                            uint64_t connection = 0, bool* held = nullptr);
    // Whether faults.json "HoldReplies" is set (replies already held wait until it is not).
    bool holdingReplies();
    // An entry of the transport itself (a handshake, a refused request).
    void journalEvent(Json::Value entry);

    void dumpState(const std::string& reason);
    // At most n entries (and kJournalMemoryBytes) in memory; older ones move to the spill file.
    void setJournalLimit(size_t n) { m_journal.setMaxEntries(n); }
    // The journal's bound in memory, in bytes of its compact JSON text.
    static constexpr size_t kJournalMemoryBytes = 4u << 20;
    static constexpr const char* kJournalSpillFile = "journal-spill.jsonl";
    void checkControlFile();
    int deviceCount() const { return m_cfg.devices; }
    const ControllerConfig& config() const { return m_cfg; }
    X509* certificate() const { return m_cert.get(); }
    EVP_PKEY* certificateKey() const { return m_key.get(); }
    X509* testCa() const { return m_ca.get(); }

private:
    struct Faults
    {
        std::string signature;
        Json::Value v;
        int64_t left(const char* name);
        bool take(const char* name); // true, or a count above 0 that is then lowered
        bool takeKey(const char* name, const std::string& key);
        int64_t number(const char* name);
        // The delay of a reply to command cmd: the first "DelayReplies" entry for it with a count
        // left (lowered), else "DelayMs"; byEntry tells which.
        int64_t replyDelay(uint16_t cmd, bool& byEntry);
        bool breakChannelNow();
    };

    void loadFaults();
    void journal(Json::Value entry);
    Bytes dispatch(int device, ChannelSession& s, const Bytes& req, bool encrypted, Json::Value& j);
    Bytes statusReply(const Bytes& req);
    Bytes getCertificate(ChannelSession& s, const Bytes& req, Json::Value& j);
    Bytes keyAgreement(ChannelSession& s, const Bytes& req, Json::Value& j);
    Bytes login(ChannelSession& s, const Bytes& req, Json::Value& j);
    Bytes certLogin(ChannelSession& s, const Bytes& req, Json::Value& j);
    Bytes blobCommand(ChannelSession& s, const Bytes& req, bool secured, Json::Value& j);
    Bytes redfishTunnel(const Bytes& req, bool secured, Json::Value& j);
    Bytes legacyList(const Bytes& req, bool secured, Json::Value& j);
    Bytes repositoryFile(const Bytes& req, Json::Value& j);
    Bytes legacyFlash(const Bytes& req, Json::Value& j);
    std::string redfish(const std::string& text, CRedfishService::Transport t, Json::Value& j);
    bool checkPassword(const std::string& user, const std::string& password, uint32_t* privileges);
    bool securityRequired() const { return m_cfg.effectiveGeneration() >= 5 && m_cfg.securityState > 3; }
    bool makeCertificates(std::string& error);

    ControllerConfig m_cfg;
    std::mutex m_mutex;
    CBlobStore m_blobs;
    CRedfishService m_redfish;
    CTaskQueueScript m_taskQueue;
    CReplyHold m_hold;
    bool m_replyHeld = false; // the request in hand has its reply held
    CHealthLog m_health;
    Faults m_faults;
    // The journal entries as compact JSON text.
    CBoundedLog m_journal{"journal entries", kJournalMemoryBytes};
    bool writeJournal(const std::string& path);
    uint64_t m_requests = 0;
    uint64_t m_dumps = 0;
    bool m_trace = std::getenv("NIMO_SIM_TRACE") != nullptr; // journal entries to stderr too
    void dumpLocked(const std::string& reason);
    void pollControlFile();
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    PkeyPtr m_caKey, m_key;
    X509Ptr m_ca, m_cert;
    struct ChannelToken
    {
        std::string token;       // hex session identifier of the channel's login
        uint32_t privileges = 0; // of that login
    };
    std::map<int, ChannelToken> m_channelTokens; // by device
    // Repository transfers are per controller, as the host resets them by an empty request.
    std::string m_repoFile;
    std::unique_ptr<CVirtualMedia> m_media; // last: goes first, while the journal is still there
};

} // namespace nimo
