#ifndef ZRVADAPTER_H
#define ZRVADAPTER_H

// CZRVAdapter: the agent's one road to the controller's REST service.
//  - Every controller call goes through runRedfishLib under an exclusive,
//    blocking flock on "nimorest.lock" in the agent's work folder, so the
//    service and an administrator command never talk to the controller at
//    once. A failed call is tried three times, unless its answer is final for
//    that call (FinalAnswer); a completed write is read back with a GET so
//    that the caller gets the resource's fresh ETag.
//  - It holds the controller login of the run (user name and password
//    scrambled in memory) and keeps the stored login in "CWYNNimoDetails.json"
//    with its key file "wyn_aes".
//  - It registers the agent as a provider with its pages, registries and
//    schemas, reads and writes those pages, and drives virtual media.
//
// One adapter per run is owned by the application. A member-wise copy (the
// local record store keeps one) shares the lock file and starts without a key
// object and without a Redfish client; it makes its own client on first use
// from the login it was copied with. The copy never closes the shared lock
// descriptor nor releases what the original owns.

#include "controllerclock.h"
#include "filelock.h"
#include "retcode.h"

#include <QByteArray>
#include <QMap>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

class CHIntent;
class CCryptoInterface;
class CRedfishLib;
class CCVNToolsNS;
class CCVNToolsSettingsNS;
class CCVNToolsSystemInventoryNS;
class COperatingSystemSettingsNS;
class CTaskSettingsNS;
class CPNVTaskSettingsNS;
class CNIMOTaskQueueNS;

// The type of one page member that a single-member PATCH copies and sends.
enum MemberType
{
    MT_BOOL = 0,
    MT_INT = 1,
    MT_DOUBLE = 2,
    MT_STRING = 3,
    MT_LONGLONG = 4,
    MT_HINTENT = 5,
    MT_HINTENTLIST = 6
};

class CZRVAdapter : public CControllerClock
{
public:
    // Makes the Redfish client from a login; the default makes the real one.
    // Unit tests hand in a factory of scripted clients.
    using RedfishLibFactory = std::function<CRedfishLib*(
        const QString& userName, const QString& password, bool isKyv10, const QString& certificatePath,
        const QString& privateKeyPath, const QString& privateKeyPassword)>;

    // Time between two attempts of a failed controller call.
    static constexpr int REST_RETRY_WAIT_MS = 2000;
    // Attempts of one controller call.
    static constexpr int REST_ATTEMPTS = 3;
    // Result of tpmCheck when the REST lock could not be taken (0 TPM
    // present and enabled, 1 absent or disabled).
    static constexpr int TPM_CHECK_LOCK_FAILED = -1;
    // Result of mountISOViaNIMO when the controller's virtual media is busy.
    static constexpr int VIRTUAL_MEDIA_BUSY = 28;
    // Result of the version check when the controller firmware is too old.
    static constexpr int NIMO_VERSION_TOO_OLD = 24;

    CZRVAdapter(QString programDir = QString(), bool offlineFlag = false, bool isKyv10 = true);
    CZRVAdapter(QString programDir, bool offlineFlag, bool isKyv10, int retryWaitMs,
                RedfishLibFactory redfishLibFactory = RedfishLibFactory());
    CZRVAdapter(const CZRVAdapter& other);
    CZRVAdapter& operator=(const CZRVAdapter& other);
    ~CZRVAdapter() override;

    // --- construction, URI sets and the REST lock -------------------------
    void initCVNRESTLock();
    void uninitCVNRESTLock();
    // Takes the REST lock: 0 when held, 1 when not. While another process
    // holds it, waits as long as that holder is a live wyn process that shows
    // progress (a reply from the controller moves the beat it keeps in the
    // lock's note); gives up on one that shows none for RestLockWaitMs, and
    // after RestLockStrangerMs on a holder that has ended or is not a wyn
    // process. Every take waits so, whatever an earlier one did.
    int lockCVNREST();
    int unlockCVNREST();
    // The longest time a holder may show no progress: longer than the longest
    // exchange a holder that is not stuck makes (three attempts of a minute's
    // wait each, with the waits between them).
    static const int RestLockWaitMs = 240000;
    // How long the lock's note may name a process that has ended or is not a
    // wyn process before the wait gives up (a holder that has just taken the
    // lock has not written its note yet).
    static const int RestLockStrangerMs = 10000;
    // A wait longer than this says whom it waits for, once.
    static const int RestLockNoticeMs = 1000;
    static const CFileLock::Kind RestLockKind;
    // Whether a wait of this process for the REST lock gave up (a command
    // then ends with exit status 1).
    static bool restLockWaitRanOut();
    // What a command does once a wait for the REST lock has given up and its
    // message is on the console: the entry point makes it end the command
    // there, with exit status 1 and nothing more printed. Without one (the
    // service, tests) the call fails and the caller goes on.
    using RestLockGiveUp = void (*)();
    static void setRestLockGiveUp(RestLockGiveUp giveUp);
    // The waits of lockCVNREST; unit tests shorten them.
    struct RestLockWaits
    {
        int noProgressMs = RestLockWaitMs;
        int strangerMs = RestLockStrangerMs;
        int noticeMs = RestLockNoticeMs;
    };
    static void setRestLockWaits(const RestLockWaits& waits);
    // The controller answered (any reply): the holder of the REST lock in
    // this process moves the beat in the lock's note. Called by the channel
    // for every reply and by the request road after every attempt.
    static void channelProgress();
    // Whether pid is a running wyn process of root's: this program, by its
    // executable. False for a process that has ended, another program, or
    // another account's process; true when the host cannot tell (no /proc).
    static bool isAgentProcess(qint64 pid);
    // "wyn -deploy" for a wyn process (its command word only, never a
    // value), or "pid N" when it cannot be read.
    static QString describeProcess(qint64 pid);

    // Why the last controller call that failed did so, for the hint a
    // command prints (NimoversionAndKQZcheckMessaging).
    enum class ChannelFailure
    {
        None,
        // No reply came in time.
        NoAnswer,
        // The controller's answer asks for a login (401, access denied).
        LoginNeeded,
        // Another process held the controller channel.
        ChannelHeld,
        // No channel device could be opened: the driver is not loaded, or the
        // controller offers no device.
        NoDevice,
        // The controller answered with an error, or a reply that does not parse.
        Answered
    };
    static ChannelFailure lastChannelFailure();
    static void noteChannelFailure(ChannelFailure failure);
    bool isKyv10OrHigher() const { return m_iskyv10; }
    // The REST lock descriptor; -1 when no lock file is open.
    int lockDescriptor() const { return m_lockfd; }

    // --- the request road and raw operations ------------------------------
    // Answers that end a call's attempts at once besides those that always do
    // (204, 401, no channel driver, access denied).
    enum class FinalAnswer
    {
        None,
        // 404 to a read that asks whether an optional page exists: the
        // answer, not a failure.
        NotFound,
        // A virtual-media insert refused as busy: its caller retries with a
        // longer wait of its own.
        MediaBusy
    };
    // downloadLimit: for a download, the most bytes the file may hold (0: the channel's own end).
    int runRedfishLib(QString op, QString uri, QByteArray& body, QString payload, QString& etag,
                      FinalAnswer final = FinalAnswer::None, quint64 downloadLimit = 0);
    int performZRVcalls(QString op, QString uri, QByteArray& body, QString& etag, const CHIntent& object,
                        FinalAnswer final = FinalAnswer::None);
    int performZRVcallsForGZip(QString op, QString uri, QByteArray& body, char* data, int length);
    int putPatch(CHIntent* object, QString pageName, QString op, QString& etag, QString subPageName);
    // replaced: an older copy of the page that the reply replaces, emptied
    // once the reply has come and before it is parsed (a failed transfer
    // leaves it as it was).
    int get(QString pageName, CHIntent& object, QString& etag, QString subPageName,
            FinalAnswer final = FinalAnswer::None, CHIntent* replaced = nullptr);
    int funcZRVGet(QString uri, QSharedPointer<CHIntent>& object, QString& etag, bool unused = false,
                   FinalAnswer final = FinalAnswer::None, CHIntent* replaced = nullptr);
    int executeRawGetCommand(QString uri, QSharedPointer<CHIntent>& object, QString& etag);
    int executeRawPatchCommand(QSharedPointer<CHIntent> object, QString uri, bool unused, QString& etag);
    int executeRawPutCommand(QSharedPointer<CHIntent> object, QString uri, QString& etag,
                             bool unused = false);
    // Ends the controller session of this adapter's Redfish client (its
    // logout sends the DELETE of the session); 0 when a session was ended,
    // 1 when no client was held.
    int deleteSession(QString& etag);
    static bool copySingleMemberFromHIntent(CHIntent& source, CHIntent& target, QString member,
                                            MemberType type);
    // False on success; true when the file cannot be read or does not parse.
    static bool getHIntentFromJSONFile(QString path, CHIntent& object);
    // The page URI that putPatch and get address.
    QString pageUri(const QString& pageName, const QString& subPageName, bool forGet) const;
    // The controller's error message identifier of the last failed call that
    // carried one; cleared at the start of every command run and automatic
    // pass so that an old failure is not reported with later results.
    static QString Nimomsgid;
    static void clearNimomsgid();

    // --- stored controller credentials and certificate --------------------
    void setNimoCredentials(QString userName, QString password);
    void setNimoCertificate(QString certificatePath, QString privateKeyPath, QString privateKeyPassword);
    void getNimoCredentials(QString& userName, QString& password);
    RetCode saveNimoCredentials(QString userName, QString password);
    RetCode saveNimoCertificate(QString certificatePath, QString privateKeyPath, QString privateKeyPassword);
    // Loads the stored login into memory (a held login is replaced, so that a
    // running service takes up a login that a command stored meanwhile), or
    // clears the held login when no key file exists.
    RetCode readNimoCredentials();
    RetCode removeNimoCredentials();
    RetCode removeNimoCertificate();
    RetCode loadKeysAndCredentials(bool loadAll);
    RetCode initializeKeys();
    [[nodiscard]] RetCode updateNimoCredentialsToDB(QString passphrase, QString username, QString password,
                                                    int providertype);
    [[nodiscard]] RetCode updateNimoCertificateInDB(QString passphrase, QString certificatePath,
                                                    QString privateKeyPath, QString privateKeyPassword,
                                                    int providertype);
    // Encrypts and decrypts a stored secret with the session key of the key
    // object in hand; 0 on success. This is obfuscation at rest: the pass
    // phrase that unwraps the session key lies beside it, so what protects
    // the stored secrets are the owner-only modes of the two files.
    int protectPassphrase(const QString& plain, QString& cipher);
    int recoverPassphrase(const QString& cipher, QString& plain);

    // --- controller identity and state queries ----------------------------
    int tpmCheck();
    RetCode getNimoFirmwareVersion(int& generation, float& version, QString& etag, bool ownChannel);
    RetCode NimoversionAndKQZcheck(QString& etag);
    void NimoversionAndKQZcheckMessaging();
    RetCode getSecurityStatus(QString& state);
    QString getNimoTime(QString& etag);
    // The clock seam of the record store (zrvadapter_clock.cpp).
    QString controllerTime() override;
    CControllerClock* copyClock() const override;
    bool isNIMOAccessible(QString& etag);
    RetCode getCACStatus(bool& certificateLoginEnabled, bool& strictCACModeEnabled);
    // maxBytes: the most the file may hold; more fails the download (0: the channel's own end).
    RetCode executeDownloadCommand(QString source, QString destination, quint64 maxBytes = 0);
    // Firmware version as whole hundredths (2.30 -> 230), so that the check
    // does not depend on float rounding.
    static int versionHundredths(float version);

    // --- agent namespace pages --------------------------------------------
    RetCode putCVNToolsNS(CCVNToolsNS& page, QString& etag);
    RetCode initCVNToolsNS(CCVNToolsNS& page, QString& etag);
    RetCode putCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag);
    RetCode initCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag);
    RetCode putCVNToolsTasksettingsNS(CTaskSettingsNS& page, QString& etag);
    RetCode putTaskSettingsNS(CTaskSettingsNS& page, QString& etag);
    RetCode initCVNToolsTasksettingsNS(CTaskSettingsNS& page);
    RetCode putCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag);
    RetCode initCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag);
    RetCode patchPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag);
    RetCode patchCVNToolsNS(CCVNToolsNS& page, QString member, MemberType type, QString& etag);
    // PATCH of the given members of the agent's main page (CVNTOOLS_NS) or
    // settings page (CVNTOOLS_SETTINGS_NS), conditional on ifMatch when it is
    // not empty: RC_REST_PRECONDITION_FAILED (16) when the page changed since.
    RetCode patchAgentPageIfMatch(const QString& ns, CHIntent& members, const QString& ifMatch,
                                  QString& etag);
    RetCode patchCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString member, MemberType type,
                                    QString& etag);
    RetCode patchTaskSettingsNS(CTaskSettingsNS& page, QString member, MemberType type, QString& etag);
    RetCode patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString member, MemberType type,
                                           QString& etag);
    // replacesPage: page is a cached copy that the reply replaces. It is then
    // emptied once the reply has come, before the reply is parsed, so that a
    // large page is never held twice; a reply that does not parse or fails its
    // check leaves it empty. Otherwise a failed read leaves page as it was.
    RetCode getCVNToolsNS(CCVNToolsNS& page, QString& etag, bool replacesPage = false);
    RetCode getCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag, bool replacesPage = false);
    RetCode getTaskSettingsNS(CTaskSettingsNS& page, QString& etag);
    RetCode getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag);
    RetCode getOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString& etag);
    RetCode getPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag);
    RetCode getNIMOTaskQueueNS(CNIMOTaskQueueNS& page, QString& etag);
    bool doesCVNWYNNameSpaceExists(QString& etag);
    // The same read, with its RetCode: RC_REST_NOT_FOUND says the page is
    // missing, any other failure leaves it unknown.
    bool doesCVNWYNNameSpaceExists(QString& etag, int& result);
    RetCode getZRVLinksForCVNToolsAndOSSettings(QString& providerUri, QString& agentPageUri,
                                                QString& providerType, QString& managerPageUri);

    // --- provider registration, deregistration and recovery ---------------
    RetCode initializeCVNWYNNS(CCVNToolsNS& main, CCVNToolsSettingsNS& settings,
                               CCVNToolsSystemInventoryNS& inventory, bool force);
    RetCode registerCVNToolsNS(QString& etag);
    RetCode registerMessageCatalog(QString& etag);
    RetCode registerSchemas(QString& etag);
    RetCode deregisterCVNToolsNS(QString& etag);
    void initMsgCtgAndSchema();
    // A program-relative file name ("../schemas/...") as an absolute path.
    QString programFile(const QString& relativeName) const;

    // --- virtual media ----------------------------------------------------
    RetCode getVirtualMediaPath(QString& uri, QString mediaType);
    bool isMediaMounted(QString mediaType, QString& etag);
    RetCode mountISOViaNIMO(QString imageUri, QString mediaType, QString& etag);
    RetCode disMountISO(QString mediaType);

    // --- members read directly by the page cache, the facade and commands -
    QString m_appdirpath;
    QString m_settingsjsonfile;
    QString m_cvnwynuri;
    QString m_ossettingsuri;
    QString m_virtualmediapath;
    bool m_virtualmediapathfound;
    bool m_nsinitialized;
    bool m_iskyv10;
    // The ETag the write under way is conditional on; empty for unconditional writes.
    QString m_ifMatch;
    // The older copy of the page the GET under way replaces (see get()); null when none.
    CHIntent* m_replacedPage = nullptr;
    QString m_provideruri;
    QString m_manageruri;
    QString m_registryenuri;
    QString m_registryjpuri;
    QString m_schemaenuri;
    QString m_settingsschemaenuri;
    QString m_tasksettingsschemaenuri;
    QString m_inventoryschemaenuri;
    QString m_schemajpuri;
    QString m_settingsschemajpuri;
    QString m_tasksettingsschemajpuri;
    QString m_inventoryschemajpuri;
    QString m_datetimeuri;
    QString m_providerfile;
    QString m_registryenfile;
    QString m_registryjpfile;
    QString m_schemafile;
    QString m_settingsschemafile;
    QString m_tasksettingsschemafile;
    QString m_inventoryschemafile;
    QString m_oemword;
    QString m_aeskeyfile;
    bool m_messageshown;

private:
    class LockFile;

    void fillUriSet();
    void copyFrom(const CZRVAdapter& other);
    void releaseOwned();
    // Deletes the Redfish client, which logs out of the controller: under the
    // REST lock like any other controller call (taken when it can be).
    void dropRedfishLib();
    // Makes m_redfishlib from the held login when it is not made yet.
    void ensureRedfishLib();
    void makeRedfishLib(const QString& userName, const QString& password);
    void clearHeldLogin();
    // Key set-up of a save: the session key whose wrap the key file holds.
    RetCode keysForSave();
    RetCode removeMembers(bool certificate);
    static void recordErrorMessageId(const QByteArray& body);
    // True when this answer ends the call's attempts for this kind of call.
    static bool isFinalAnswer(FinalAnswer final, int result, const QByteArray& body);
    RetCode validatedRead(CHIntent& page, CHIntent& fresh, const QString& pageName, const QString& message,
                          QString& etag, bool replacesPage = false);
    RetCode patchMember(CHIntent& page, const QString& pageName, const QString& subPageName,
                        const QString& member, MemberType type, QString& etag);
    RetCode uploadGZipFile(const QString& file, const QStringList& uris);
    // Takes the REST lock; a lock not taken is logged at the caller's line.
    bool lockOrLog(int line);
    // Notes why a call that reached the controller's road failed with result.
    static void noteCallFailure(int result);
    // One call on the Redfish client under the REST lock, the client made
    // first when needed; RC_FAILURE when the lock or the client is missing.
    int onChannel(int line, const std::function<int(CRedfishLib&)>& call);
    // Sends the object with the operation to the URI; RC_FAILURE without one.
    int sendObject(const QString& op, const QString& uri, const CHIntent* object, QString& etag);
    // The URIs of every registered provider that holds the agent's namespace
    // page; the first failing read's result when the providers cannot be read.
    RetCode agentProviderUris(QStringList& uris);
    // The device of the media type, its path logged; false (logged) when
    // there is none.
    bool mediaDevice(const QString& mediaType, QString& uri);

    QString m_nimousername;
    QString m_nimopassword;
    QString m_certificatepath;
    QString m_privatekeypath;
    QString m_privatekeypassword;
    // Device URI per media type (lower case); a device found for one type
    // never answers a search for another.
    QMap<QString, QString> m_virtualmediapaths;
    CCryptoInterface* m_cryptointerface;
    CRedfishLib* m_redfishlib;
    bool m_redfishlibready;
    int m_lockfd;
    std::shared_ptr<LockFile> m_lockfile;
    int m_retryWaitMs;
    RedfishLibFactory m_redfishLibFactory;
};

#endif // ZRVADAPTER_H
