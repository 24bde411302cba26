#ifndef WYN_GLOBAL_H
#define WYN_GLOBAL_H

// CGlobal: the agent's process-wide state and the static helpers that every
// subsystem uses (processes, files, crypto, console, host queries, run log).

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTime>

#include <cstdio>
#include <functional>

#include "constants.h"
#include "filelock.h"
#include "logger.h"
#include "retcode.h"

// OpenSSL types, only named here: the agent reaches OpenSSL through the
// run-time function table below and never links it.
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct engine_st;
struct rsa_st;
struct aes_key_st;

// The instance a lock operation is about; any value but 1 means the service.
enum InstanceToCheck
{
    WYN_SERVICE_INSTANCE = 0,
    WYN_ONDEMAND_INSTANCE = 1
};

// This build's version in its forms.
#define WYN_VERSION_STRING "2.7.1"
#define WYN_VERSION_FOUR_PART "2.7.1.0"
#define WYN_BUILD_VERSION "2.7.1.0.\"13\".exported.x64"

// Source file named in the lines that CGlobal writes to the run log.
#define WYN_GLOBAL_SOURCE "../common/src/global.cpp"

// The run log's one logging family. Every line goes through the process logger, when there is
// one, and names the source file WYN_LOG_SOURCE: the compiled file by default. A file whose
// lines must carry another source name sets it once, after its includes:
//     #undef WYN_LOG_SOURCE
//     #define WYN_LOG_SOURCE "../common/src/global.cpp"
// Usage: WYN_LOG(CLogger::INFO, "text", 0); WYN_INFO("text"); WYN_ERROR(QString("... %1").arg(x));
// WYN_LOG_AT takes the line number from the caller (helpers that log on behalf of their caller).
#ifndef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE __FILE__
#endif

#define WYN_LOG_AT(type, line, message, healthCode)                                                          \
    do                                                                                                       \
    {                                                                                                        \
        if (CGlobal::gp_logger)                                                                              \
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, (type),                                     \
                                        QByteArray::fromRawData(WYN_LOG_SOURCE, sizeof(WYN_LOG_SOURCE) - 1), \
                                        (line), (message), (healthCode), 3);                                 \
    } while (0)

#define WYN_LOG(type, message, healthCode) WYN_LOG_AT((type), __LINE__, (message), (healthCode))
#define WYN_INFO(message) WYN_LOG(CLogger::INFO, (message), 0)
#define WYN_WARN(message) WYN_LOG(CLogger::WARN, (message), 0)
#define WYN_ERROR(message) WYN_LOG(CLogger::ERROR, (message), 0)
#define WYN_DEBUG(message) WYN_LOG(CLogger::DEBUG, (message), 0)

// The offline log hand-over: builds the controller REST adapter and data
// interface for one call and gathers the deployment engine's logs into the
// controller blob store. Installed by the entry point (or a test), because
// wyncommon cannot depend on those classes. Arguments: program folder,
// generation flag, staging folder, label. The result is ignored.
typedef std::function<int(const QString& programFolder, bool kyv10OrHigher, const QString& stagingFolder,
                          const QString& label)>
    OfflineLogHandOver;

class CGlobal
{
public:
    // Never instantiated: every member is static.
    CGlobal() = delete;

    // ---- Function pointer types of the run-time crypto table ----
    typedef int (*fptr_EVP_DecryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*, const unsigned char*,
                                          int);
    typedef int (*fptr_EVP_EncryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*, const unsigned char*,
                                          int);
    typedef int (*fptr_EVP_DecryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                           const unsigned char*, const unsigned char*);
    typedef int (*fptr_EVP_EncryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                           const unsigned char*, const unsigned char*);
    typedef const evp_cipher_st* (*fptr_EVP_aes_cbc)();
    typedef int (*fptr_EVP_CIPHER_CTX_init)(evp_cipher_ctx_st*);
    typedef evp_cipher_ctx_st* (*fptr_EVP_CIPHER_CTX_new)();
    typedef void (*fptr_EVP_CIPHER_CTX_free)(evp_cipher_ctx_st*);
    typedef int (*fptr_EVP_CIPHER_CTX_set_padding)(evp_cipher_ctx_st*, int);
    typedef int (*fptr_EVP_VerifyFinal)(evp_md_ctx_st*, const unsigned char*, unsigned int, evp_pkey_st*);
    typedef int (*fptr_EVP_DigestInit)(evp_md_ctx_st*, const evp_md_st*, engine_st*);
    typedef int (*fptr_EVP_DigestVerifyFinal)(evp_md_ctx_st*, const unsigned char*, size_t);
    typedef int (*fptr_EVP_DigestUpdate)(evp_md_ctx_st*, const void*, size_t);
    typedef const evp_md_st* (*fptr_EVP_sha512)();
    typedef int (*fptr_EVP_DigestVerifyInit)(evp_md_ctx_st*, evp_pkey_ctx_st**, const evp_md_st*, engine_st*,
                                             evp_pkey_st*);
    typedef evp_md_ctx_st* (*fptr_EVP_MD_CTX_create)();
    typedef void (*fptr_EVP_MD_CTX_free)(evp_md_ctx_st*);
    typedef int (*fptr_EVP_PKEY_assign)(evp_pkey_st*, int, void*);
    typedef evp_pkey_st* (*fptr_EVP_PKEY_new)();
    typedef void (*fptr_EVP_PKEY_free)(evp_pkey_st*);
    typedef rsa_st* (*fptr_PEM_read_RSA)(FILE*, rsa_st**, int (*)(char*, int, int, void*), void*);
    typedef rsa_st* (*fptr_RSA_new)();
    typedef void (*fptr_RSA_free)(rsa_st*);
    typedef void (*fptr_AES_cbc_encrypt)(const unsigned char*, unsigned char*, size_t, const aes_key_st*,
                                         unsigned char*, const int);
    typedef int (*fptr_AES_set_key)(const unsigned char*, const int, aes_key_st*);

    // ---- Process-wide state ----
    static CLogger* gp_logger;
    static QString g_gLogFilepath;
    static QDir g_engineTmpDir;
    static QDir g_tmpDir;
    static QDir g_oldCVNWYNDir;
    static QDir g_wynBinDir;
    static QTime g_timer;
    static bool g_isKyv10orHigher;
    static bool g_isVmwInstallAllowed;
    static bool g_writeToBlob;
    static bool isAuto;
    static int m_fdServiceLockFile;
    static int m_fdOnDemandLockFile;
    static void* g_openSSLHandle;

    static fptr_EVP_DecryptUpdate g_OpenSSL_fptr_EVP_DecryptUpdate;
    static fptr_EVP_EncryptUpdate g_OpenSSL_fptr_EVP_EncryptUpdate;
    static fptr_EVP_DecryptInit_ex g_OpenSSL_fptr_EVP_DecryptInit_ex;
    static fptr_EVP_EncryptInit_ex g_OpenSSL_fptr_EVP_EncryptInit_ex;
    static fptr_EVP_aes_cbc g_OpenSSL_fptr_EVP_aes_128_cbc;
    static fptr_EVP_aes_cbc g_OpenSSL_fptr_EVP_aes_256_cbc;
    static fptr_EVP_CIPHER_CTX_init g_OpenSSL_fptr_EVP_CIPHER_CTX_init;
    static fptr_EVP_CIPHER_CTX_new g_OpenSSL_fptr_EVP_CIPHER_CTX_new;
    static fptr_EVP_VerifyFinal g_OpenSSL_fptr_EVP_VerifyFinal;
    static fptr_EVP_DigestInit g_OpenSSL_fptr_EVP_DigestInit;
    static fptr_EVP_DigestVerifyFinal g_OpenSSL_fptr_EVP_DigestVerifyFinal;
    static fptr_EVP_DigestUpdate g_OpenSSL_fptr_EVP_DigestUpdate;
    static fptr_EVP_sha512 g_OpenSSL_fptr_EVP_sha512;
    static fptr_EVP_DigestVerifyInit g_OpenSSL_fptr_EVP_DigestVerifyInit;
    static fptr_EVP_MD_CTX_create g_OpenSSL_fptr_EVP_MD_CTX_create;
    static fptr_EVP_PKEY_assign g_OpenSSL_fptr_EVP_PKEY_assign;
    static fptr_EVP_PKEY_new g_OpenSSL_fptr_EVP_PKEY_new;
    static fptr_PEM_read_RSA g_OpenSSL_fptr_PEM_read_RSAPublicKey;
    static fptr_PEM_read_RSA g_OpenSSL_fptr_PEM_read_RSA_PUBKEY;
    static fptr_RSA_new g_OpenSSL_fptr_RSA_new;
    static fptr_AES_cbc_encrypt g_OpenSSL_fptr_AES_cbc_encrypt;
    static fptr_AES_set_key g_OpenSSL_fptr_AES_set_encrypt_key;
    static fptr_AES_set_key g_OpenSSL_fptr_AES_set_decrypt_key;
    // Release functions and the padding switch, so that contexts and keys are
    // freed and the whole-block steps keep every block.
    static fptr_EVP_CIPHER_CTX_free g_OpenSSL_fptr_EVP_CIPHER_CTX_free;
    static fptr_EVP_CIPHER_CTX_set_padding g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding;
    static fptr_EVP_MD_CTX_free g_OpenSSL_fptr_EVP_MD_CTX_free;
    static fptr_EVP_PKEY_free g_OpenSSL_fptr_EVP_PKEY_free;
    static fptr_RSA_free g_OpenSSL_fptr_RSA_free;

    static const unsigned char base64_enc_map[64];
    static const unsigned char base64_dec_map[128];

    // ---- Process state and work folders ----
    static bool isAutoMode();
    static void sleep(int milliseconds);
    // Sleeps at least that long while serving the process's Qt events.
    static void timeToWait(int milliseconds);
    // Waits, serving the events as timeToWait does, until done() answers true
    // (asked at once and then every kWaitLookMs) or limitMs has passed; true
    // when done. A wait that outlasts kAnnouncedWaitMs is said once then
    // (announceWait with what and the time left), unless quiet.
    static bool waitUntil(const std::function<bool()>& done, int limitMs, const QString& what,
                          bool quiet = false);
    static const int kWaitLookMs = 100;
    static bool setTempDir(QString base);
    static bool getTempDir(QString& path);
    static bool getCVNTARQTempDir(QString& path);
    static bool getTempPath(QString& path);
    static bool getOldCVNWYNDir();
    // The shared stopwatch g_timer without QTime's deprecated stopwatch calls:
    // restart it, and read its milliseconds (0 when never started).
    static void restartTimer();
    static int timerElapsedMs();

    // ---- Run log ----
    static bool setAppSettings(QString runName);
    static void initializeWYNLogger(QString runName);
    static QString getLogFileNameAndDoCleanup(QString folder, QString baseName);
    static void unInitializeWYNLogger();
    static void cleanUp();

    // ---- Controller health-log hand-over ----
    static void writeLogsToBlobForOffline(QString programFolder, bool offlineEnvironment, bool kyv10OrHigher);
    // Installs the offline log hand-over (an empty function removes it).
    static void setOfflineLogHandOver(OfflineLogHandOver handOver);

    // ---- Return codes ----
    static int getRedfishMessageID(RetCode code, QString& messageId);

    // ---- Processes and instance checks ----
    static bool runProcess(QString workDir, QString program, QStringList args, int timeoutMs);
    static bool runProcess(QString workDir, QString program, QStringList args, QByteArray& out,
                           int timeoutMs);
    static bool runProcess(QString workDir, QString program, QStringList args, QByteArray& out,
                           QByteArray& err, int timeoutMs);
    static bool runProcess(QString workDir, QString program, QStringList args, QByteArray& out,
                           QByteArray& err, int& exitCode, int timeoutMs);
    static bool runProcess(QString workDir, QString program, QStringList args, QByteArray input,
                           QByteArray& out, QByteArray& err, int& exitCode, int timeoutMs, QString engineRoot,
                           bool newRootName);
    static bool runProcessDetached(QString workDir, QString program, QStringList args, qint64& pid);
    // The longest a host command that names no time limit of its own may run:
    // one that is still running then is taken for hung and killed with its
    // process group. Generous, since a firmware or driver installer can run for
    // many minutes. A call that names its own limit keeps it.
    static constexpr int kHostCommandTimeLimitMs = 60 * 60 * 1000;
    static int executeSystemCommand(QString command, bool log = true,
                                    int timeoutMs = kHostCommandTimeLimitMs);
    static bool execCmdWithOutput(const QString& command, QByteArray& out);
    static bool execute(QString command, QByteArray& out, QString outputFile, QStringList args,
                        bool removeOutputFile, int timeoutMs = kHostCommandTimeLimitMs);
    static bool checkInstanceisRunninginLinux(QString name);
    // A process is known by what it is, never by a word of its command line or
    // by who else runs a program of that name: it counts as the engine or the
    // agent only when it runs as root and the file the kernel started it from
    // (its executable, or the script an interpreter was started for) is the
    // agent's program or an engine program inside the agent's staging or
    // program folders. A host without /proc (ESXi) is judged from its process
    // listing as strictly as that allows (see global_process.cpp).
    //
    // Whether a program of the deployment engine runs on the host (its
    // engine, service, database and migration programs, whatever started them).
    static bool checkForRunningCVNTARQInstance();
    // The base names of the engine's programs.
    static const QStringList& engineProgramNames();
    // Whether the process lives and still runs one of the engine's programs:
    // a recorded engine id may name another process once the engine has
    // ended. When the start of that pid was recorded (engineStartRecordPath), a
    // process started at another time is another process.
    static bool isEngineProcess(qint64 pid);
    // Where the start of the engine recorded beside "CVNTARQPID" is kept
    // (CProcessIdentity::recordStart).
    static QString engineStartRecordPath();
    static bool checkCVNWYNInstanceisRunninginLinux(int& serviceCount, int& onDemandCount);
    static bool isCVNWYNServiceRunning();
    static int lockRunningCVNToolsInstance(InstanceToCheck instance);
    static int unlockFileForConcurrency(InstanceToCheck instance);
    static bool isCVNWYNOnDemandRunning();
    static int checkForRunningCVNToolsInstance(InstanceToCheck instance);
    static int checkForFileLock(InstanceToCheck instance);
    // Takes the instance's lock for the rest of the process's life, its note
    // naming this process: 0 when taken, 1 when another holds it or the file
    // cannot be opened.
    static int lockFileForConcurrency(InstanceToCheck instance);
    static const CFileLock::Kind ServiceLockKind;
    static const CFileLock::Kind OnDemandLockKind;
    // "<program folder>/../service.lock" or "ondemand.lock"; empty when there is no such folder.
    static QString instanceLockPath(InstanceToCheck instance);
    // Whether a service of this host holds its instance lock (held), and the
    // pid its note names (0 when none); error says why the lock file could
    // not be looked at (held stays false).
    static qint64 serviceHolderPid(bool& held, QString& error);
    // The service holding the instance lock, as its note names it (pid, start
    // time, owner); invalid when the lock is free, the holder has not noted
    // itself yet, or the note names a process that is gone.
    static CProcessIdentity serviceHolder(bool& held, QString& error);
    // How long a starting service waits for its instance lock: a look by
    // another process (a status query) holds it for an instant.
    static const int kServiceLockTakeMs = 2000;
    static bool closeStandardFds();

    // ---- Run-time crypto library ----
    static int getOpenSSLLibraries(QStringList& names);
    static int setupCryptoLibraryFunctions();
    // The steps of the two above on given folders and candidates.
    static int getOpenSSLLibrariesIn(const QStringList& folders, QStringList& names);
    static int setupCryptoLibraryFunctionsFrom(const QStringList& candidates);

    // ---- Ciphers and encodings ----
    static bool evp_aes_encrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_decrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_encrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_decrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static unsigned char* evp_aes_encrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* len);
    static unsigned char* evp_aes_decrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* len);
    static bool cbcEncrypt(char* data, char* hexKey, char*& out, long& len);
    static bool cbcEncrypt256(char* data, char* hexKey, char*& out, long& len);
    static bool cbcDecrypt256(char* data, char* hexKey, char*& out, long& len);
    static bool encryptAES256(QString data, QString hexKey, QString& out, bool dataIsHex);
    static bool decryptAES256(QString hexData, QString hexKey, QString& out, bool outputHex);
    static int encrypt(QString data, QString& out, QString hexKey);
    static char* hexEncode(char* data, long& len);
    static char* hexDecode(char* hex, long& len);
    static int hexToCharLookup(int nibble);
    static int charTohexLookup(char c);
    static char* base64Encode(const unsigned char* data, unsigned long len, const char* prefix);
    static unsigned char* base64Decode(const char* text, unsigned long len, unsigned long* outLen);
    static void hexDump(unsigned char* data, int len);
    static unsigned char randomByte();
    static QString generateUUID();

    // ---- Credential scrambler ----
    static char* encodeCredentialData(const char* text);
    static char* decodeCredentialData(const char* scrambled);

    // ---- Files and folders ----
    static bool copyFile(QString source, QString destination, bool overwrite);
    static bool deleteFile(QString path);
    static bool writeToFile(const QString& text, QString path);
    static bool readFromFile(QString& text, QString path);
    static bool removeFolder(QString path);
    // Empties a folder (its visible entries and the agent's cut-short
    // temporaries), no link on the way followed; a link inside is removed
    // itself and no other file system mounted inside is entered.
    static bool clearFolder(QString path);
    // The same, of a folder already open (the handle that was checked).
    static bool clearFolderAt(int folderFd);
    static bool copyFolder(QString source, QString destination, QStringList namePatterns, bool recursive,
                           bool addOwnerExecute, bool moveFiles, QStringList exclusions, int timeoutMs);
    static void getCVNTARQFilesSize(QString folder, QStringList namePatterns, quint64& total);
    static bool getFreeDiskSpace(QString path, quint64& bytes);
    static int readLinuxFile(QString path, QStringList& lines);

    // ---- Media and mounting ----
    static void getCDROMDevicesOnLinux(QStringList& devices);
    static int isVMediaDevice(QString& device);
    static int mountNewDeviceOnLinux(QString device);
    static bool unMountNewDeviceOnLinux(QString mountPoint);
    static int mountISOInLinux(QString isoPath, QString mountPoint);
    static QString extractXPKPathFromURI(QString uri);

    // ---- Versions, self-update and pid file ----
    static int setJsonFilesPath();
    static bool isHigherVersion(QString version);
    static bool isWYNSameVersion(QString version);
    // Whether the package is a later build of the running version; decided
    // afresh from the package and the installed build at every call.
    static bool isWYNRewriteRequested(QString packagePath);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFile(int& pid);
    static void deleteLinuxServicePidFile();

    // ---- Console ----
    static void printOnConsole(QString text, bool newline = true);
    static void printOnConsoleT(QString text);
    // Flushes standard output and error; false, with the reason, when some of
    // the console output of this run could not be written (a full disk, a
    // closed pipe): the command then did not say what it did.
    static bool consoleOutputWritten(QString& why);
    // A wait of a command longer than about two seconds is said once, on a
    // line of its own, before it starts: "Waiting up to N seconds for WHAT".
    // Nothing is said in the service ("wynservice" run), nor for a shorter wait.
    static void announceWait(const QString& what, qint64 limitMs);
    // Whether this process is the service (its run log is "wynservice"): it has no console.
    static bool isServiceRun();
    static const int kAnnouncedWaitMs = 2000;
    // The administrator's answer to a prompt, asked on the terminal
    // (CTerminalPrompt).
    static QString getContentFromConsole(QString prompt, bool echo);
    static QString getPassword(QString prompt);

    // ---- Host queries ----
    static bool isVESKDriverAvailable();
    static void isKyv10orHigher();
    static int getSystemGeneration(QString& generation);
    // What the host shows of its present boot, none of it from the wall clock: the uptime
    // (esxcli, whole seconds), the monotonic clock read just after it (seconds), and the kernel's
    // boot identity where the host has one (Linux: /proc/sys/kernel/random/boot_id), else empty.
    struct HostBoot
    {
        QString id;
        qint64 uptimeSeconds = 0;
        // The monotonic clock (seconds) read before and after the uptime: the uptime was sampled
        // between the two.
        qint64 monotonicBeforeSeconds = 0;
        qint64 monotonicSeconds = 0;
    };
    // False, and boot left as it was, when the uptime cannot be read or is under a second.
    static bool getHostBoot(HostBoot& boot);
    static bool getOSDetails(QString& name, QString& version);
    static bool checkStringWithinSubstrings(QString text, QString startMarker, QString endMarker);
    static QString extractStringWithinSubstrings(QString text, QString startMarker, QString endMarker);

    // ---- Bundle archives and engine files ----
    static bool removeCvntarqDir(bool useTempPath);
    static RetCode readTARQVersion(QString stagingFolder, QStringList& versions);
    static int getvmexeName(QString folder, QString& name);
    // The installable file among an unpacked archive's own entries (the names unzipComponent
    // wrote, relative to its folder): only a file at the top of that folder is a candidate.
    static int getBundleZip(const QStringList& entries, QString& name, int level);
    static int readFromZipFile(QString path, char** data, int& length);
    // written, when given: every entry made, relative to the destination, a folder with a "/" at
    // its end, in the archive's order.
    static int unzipComponent(QString zipPath, QString destinationFolder, QStringList* written = nullptr);

    // ---- File signature check ----
    static bool verifyHashSignature(QString file, QString signatureFile, QString keyFile,
                                    bool subjectPublicKeyInfo);

    // ---- Local database (defined with the object model) ----
    static int setDatabase();
};

#endif
