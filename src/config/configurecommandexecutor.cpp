/*
 * Runs the programs that the BIOS and STORAGE tasks of the task settings name, and stages the
 * signatures those programs are checked against. execute first calls isCommandAllowed, which turns
 * the parameters into request flags, and then takes one of two roads. The stage road copies a
 * floppy image's files into SignatureFolder; the configure road reads m_taskList and, for each
 * requested Pending task, fetches the program's pieces, joins them, verifies the result and runs
 * it. Verification reads SignatureFolder, so staging has to come first. Changes of a task's state
 * go through updateCVNToolsNSTaskResults, which writes the whole list back.
 */
#include "configurecommandexecutor.h"

#include "builtinkeys.h"
#include "configtext.h"
#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "secretmask.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <map>

#include <sys/stat.h>

using namespace configtext;

namespace
{
const QString ParameterName = QStringLiteral("parameter_name");
const QString ParameterValue = QStringLiteral("parameter_value");
const QString TaskSettingsMember = QStringLiteral("TaskSettings");
// The digits are optional, so a pattern finds a program stored whole, such as biosActuatorZIP, as
// well as its numbered pieces, such as biosActuatorZIP1 and biosActuatorZIP12.
const QString RegexBios = QStringLiteral("(biosActuatorZIP[0-9]*)");
const QString RegexStorage = QStringLiteral("(localStorageActuatorZIP[0-9]*)");
const QString BiosActuatorZip = QStringLiteral("biosActuatorZIP");
const QString LocalStorageActuatorZip = QStringLiteral("localStorageActuatorZIP");
const QStringList SignatureFileNames = {QStringLiteral("biosActuatorZIP.sig"),
                                        QStringLiteral("localStorageActuatorZIP.sig")};
const QString FloppyMedia = QStringLiteral("Floppy");
// Lives in KeyringFolder. importTrustedKeys fills it and validateSignature names it to gpg, so
// both must use this one name.
const QString KeyringFile = QStringLiteral("keyring.kbx");

// The number a chunk's key ends with; a key without one comes first.
long long chunkNumber(const QString& path)
{
    // Only digits at the very end count: biosActuatorZIP12 gives 12, biosActuatorZIP gives -1.
    // They are compared as numbers so that 10 comes after 2, which sorting the names as text would
    // reverse.
    static const QRegularExpression digits(QStringLiteral("([0-9]+)$"));
    const QRegularExpressionMatch match = digits.match(QFileInfo(path).fileName());
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The primary-key fingerprints of the keys in a file, as gpg lists them.
QStringList fingerprintsOf(const QString& homeFolder, const QString& keyFile)
{
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    QStringList found;
    // --show-keys lists the file without importing it, and --with-colons gives the
    // machine-readable form parsed below. A gpg that cannot run or exits non-zero yields an empty
    // list, which the callers take as no key at all.
    if (!CGlobal::runProcess(homeFolder, QStringLiteral("gpg"),
                             {QStringLiteral("--batch"), QStringLiteral("--homedir"), homeFolder,
                              QStringLiteral("--with-colons"), QStringLiteral("--show-keys"), keyFile},
                             out, err, exitCode, CGlobal::kHostCommandTimeLimitMs) ||
        exitCode != 0)
        return found;
    // A "fpr" record follows the "pub" or "sub" record it belongs to, and the flag tells which it
    // was. The records pub, fpr A, sub, fpr B therefore yield A alone.
    bool afterPrimary = false;
    for (const QByteArray& line : out.split('\n'))
    {
        const QList<QByteArray> fields = line.trimmed().split(':');
        if (fields.value(0) == "pub")
            afterPrimary = true;
        else if (fields.value(0) == "fpr" && afterPrimary)
        {
            // The tenth colon-separated field of a "fpr" record, index 9, is the fingerprint.
            // Upper case here and in validateSignature keeps letter case out of the comparisons
            // with the trusted list.
            found << QString::fromLatin1(fields.value(9)).toUpper();
            afterPrimary = false;
        }
        else if (fields.value(0) == "sub")
            afterPrimary = false;
    }
    return found;
}

// mkpath also succeeds for a folder that is there already, so the mode is set on each call and an
// existing folder is narrowed to its owner too.
bool makePrivateFolder(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return false;
    return ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}
} // namespace

// Both folders end in a slash. File names are appended to this one directly, while
// validateSignature strips the keyring folder's slash with cleanPath and adds its own.
const char* const CConfigureCommandExecutor::SignatureFolder = "/opt/wyn/signature_files/";
const char* const CConfigureCommandExecutor::KeyringFolder = "/etc/config/wyn/configurekeys/";

CConfigureCommandExecutor::CConfigureCommandExecutor(bool consoleOff, bool silent,
                                                     QList<QSharedPointer<CHIntent>> parameters,
                                                     CWYNMetadataInterface& facade,
                                                     CZRVInterface& dataInterface, CZRVAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings)
    : CConfigureCommandExecutor(consoleOff, silent, parameters, facade, dataInterface, adapter,
                                offlineEnvironment, serverSettings, MountRetryWaitMs, EjectWaitMs)
{
}

// The request flags start false and stay so until isCommandAllowed reads the parameters, so
// nothing may act on them before that call.
CConfigureCommandExecutor::CConfigureCommandExecutor(bool consoleOff, bool silent,
                                                     QList<QSharedPointer<CHIntent>> parameters,
                                                     CWYNMetadataInterface& facade,
                                                     CZRVInterface& dataInterface, CZRVAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings,
                                                     int mountRetryWaitMs, int ejectWaitMs)
    : CCommandExecutor(consoleOff, silent, facade), m_dataInterface(dataInterface), m_adapter(adapter),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings), m_biosRequested(false),
      m_localStorageRequested(false), m_stageRequested(false), m_parameters(parameters),
      m_mountRetryWaitMs(mountRetryWaitMs), m_ejectWaitMs(ejectWaitMs)
{
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

QString CConfigureCommandExecutor::taskPage() const
{
    return m_serverSettings ? OS_PNVTASKSETTINGS_NS : CVNTOOLS_TASKSETTINGS_NS;
}

// More than a yes or no: it also sets the request flags that execute relies on, which is why
// execute calls it first. Outside offline mode it stops before reading a parameter, and with no
// flag set it refuses too.
bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_offlineEnvironment)
    {
        printUserMessage(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"),
                         true, true, Information, 0);
        return false;
    }
    for (const QSharedPointer<CHIntent>& parameter : m_parameters)
    {
        const QString name = text(parameter, "parameter_name");
        const QString value = text(parameter, "parameter_value");
        // The two devices are looked for in the parameter's value and the stage request in its
        // name. The tests are independent and ignore case, so one value "bios,localstorage" sets
        // both flags.
        if (value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
            m_localStorageRequested = true;
        if (value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive))
            m_biosRequested = true;
        if (name.contains(QLatin1String("STAGE"), Qt::CaseInsensitive))
            m_stageRequested = true;
    }
    if (m_biosRequested || m_localStorageRequested || m_stageRequested)
        return true;
    printUserMessage(QStringLiteral("None of the flags are set. Configure operation will not do anything."),
                     true, true, Information, 0);
    return false;
}

int CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Staging wins: with the stage flag set, no task is run even if BIOS or LOCALSTORAGE was asked
    // for as well.
    if (m_stageRequested)
        return stageSignatureFiles();
    QString etag;
    m_taskList = m_dataInterface.getHIntentList(taskPage(), TaskSettingsMember, etag);
    // Tasks of the same Order run in list order: none is left pending unseen.
    std::multimap<int, QPair<QString, int>> tasks;
    // The multimap sorts by Order and keeps equal keys in the order of insertion. Orders 2, 1, 2
    // at indexes 0, 1, 2 run as indexes 1, 0, 2.
    for (int i = 0; i < m_taskList.size(); ++i)
    {
        const QSharedPointer<CHIntent> baseline =
            child(child(m_taskList.at(i), "Properties"), "BaselineSettings");
        const int orderType = baseline.isNull() ? 0 : baseline->type(QStringLiteral("Order"));
        if (baseline.isNull() || !baseline->hasMember(QStringLiteral("Type")) ||
            (orderType != QMetaType::Int && orderType != QMetaType::LongLong))
            continue;
        bool ok = false;
        const int order = baseline->gi(QStringLiteral("Order"), ok);
        const QString type = text(baseline, "Type");
        if (tasks.count(order) > 0)
            WYN_INFO(QStringLiteral("Task %1 has the Order %2 of an earlier task; both run, in list order")
                         .arg(i)
                         .arg(order));
        tasks.emplace(order, qMakePair(type, i));
        WYN_INFO(QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(i));
    }
    // A task list that could not be read or holds no task leaves nothing to
    // configure: said, as the command fails.
    if (tasks.empty())
    {
        printUserMessage(QStringLiteral("No configuration task was found in the task settings (%1); nothing "
                                        "was configured")
                             .arg(taskPage()),
                         true, true, Error, 0);
        return 1;
    }
    int result = 1;
    for (const auto& entry : tasks)
    {
        const QString& type = entry.second.first;
        const int index = entry.second.second;
        // A task whose type was not requested counts as 0 and the loop moves on. The first failure
        // ends the loop, so tasks later in the order are not started. If no task has a requested
        // type, the command returns 0.
        result = same(type, "BIOS") && m_biosRequested ? configureAndUpdateTask(index) : 0;
        if (same(type, "STORAGE") && m_localStorageRequested)
            result = configureAndUpdateTask(index);
        if (result != 0)
            break;
    }
    return result;
}

int CConfigureCommandExecutor::configureAndUpdateTask(int index)
{
    if (index < 0 || index >= m_taskList.size())
        return 1;
    const QSharedPointer<CHIntent> properties = child(m_taskList.at(index), "Properties");
    if (properties.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const QSharedPointer<CHIntent> results = child(properties, "TaskResults");
    const QSharedPointer<CHIntent> baseline = child(properties, "BaselineSettings");
    if (results.isNull() || baseline.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString type = text(baseline, "Type");
    // A task in another state, such as Activated or Failed from an earlier run, is passed over
    // with 0, so the tasks after it still get their turn.
    if (!same(text(results, "TaskState"), "Pending"))
    {
        printUserMessage(
            QStringLiteral("No configuration requested for %1; skipping configuration for %1").arg(type),
            true, true, Information, 0);
        return 0;
    }
    WYN_INFO(QStringLiteral("Updating Task State to Running for %1").arg(type));
    // Written before the work starts, with an empty MessageID, so the settings show Running while
    // the program is fetched, checked and run.
    updateCVNToolsNSTaskResults(index, QString(), Running);
    return configureAndUpdateResults(properties, index);
}

int CConfigureCommandExecutor::configureAndUpdateResults(QSharedPointer<CHIntent> properties, int index)
{
    const QSharedPointer<CHIntent> baseline = child(properties, "BaselineSettings");
    if (baseline.isNull())
        return 1;
    const QString type = text(baseline, "Type");
    const QString programName = text(baseline, "ProgramName");
    // Returns 1 so that a call can be returned directly. The same ID goes to the console and into
    // the task; showFirst only decides whether the console line comes before or after the stored
    // state.
    auto fail = [&](const QString& messageId, bool showFirst)
    {
        if (showFirst)
            printUserMessage(messageId, true, true, Information, 0);
        updateCVNToolsNSTaskResults(index, messageId, Failed);
        if (!showFirst)
            printUserMessage(messageId, true, true, Information, 0);
        return 1;
    };
    // The slash guarantees at least two parts, which the index size() - 2 below needs.
    // "/store/biosActuatorZIP" splits into "", "store" and "biosActuatorZIP": the namespace is
    // store and the file name biosActuatorZIP.
    if (!programName.contains(QLatin1Char('/')))
        return fail(QStringLiteral("InvalidConfigureScript"), true);
    const QStringList parts = programName.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const QString nameSpace = parts.at(parts.size() - 2);
    const QString fileName = parts.last();
    // Both become words of the BLOB store's command line and the file name a
    // path in the configure folder: each must be one plain word.
    if (!safepath::isPlainWord(nameSpace) || !safepath::isPlainWord(fileName))
    {
        WYN_ERROR(QStringLiteral("ProgramName %1 is not a namespace and a file name of plain words")
                      .arg(CLogger::escapeControls(programName)));
        return fail(QStringLiteral("InvalidConfigureScript"), true);
    }
    const QString folder = safepath::defaultStagingFolder() + QStringLiteral("/configure/");
    QDir().mkpath(folder);
    QByteArray listing;
    if (parts.size() > 2)
    {
        QString etag;
        // The listing stays raw text, and the patterns below pick the keys out of it. If it names
        // none, no chunk is collected and the task fails with ScriptReadFromBlobFailed.
        m_adapter.performZRVcalls(REST_CVNGOOEY, QStringLiteral("--list --namespace ") + nameSpace, listing,
                                  etag, CHIntent());
    }
    if (same(type, "STORAGE") || same(type, "BIOS"))
    {
        const bool storage = same(type, "STORAGE");
        const QRegularExpression pattern(storage ? RegexStorage : RegexBios);
        QStringList chunks;
        QRegularExpressionMatchIterator it = pattern.globalMatch(QString::fromUtf8(listing));
        while (it.hasNext())
        {
            const QString path = copyBinFileFromBlobToPath(it.next().captured(1), nameSpace, folder);
            if (!path.isEmpty())
                chunks << path;
        }
        if (aggregateZipFiles(storage ? QStringLiteral("STORAGE") : QStringLiteral("BIOS"), folder, chunks) ==
            1)
            return fail(QStringLiteral("ScriptReadFromBlobFailed"), true);
    }
    // Comes after the join because the signature covers the assembled program, and before the run
    // because the program must not start unverified. The path checked and the path run are both
    // folder + fileName.
    if (validateSignature(folder, fileName) != 0)
        return fail(QStringLiteral("SignatureValidationFailed"), false);
    const QStringList arguments = {folder + fileName};
    WYN_INFO(QStringLiteral("Running command %1 %2")
                 .arg(QStringLiteral("python"), arguments.join(QLatin1Char(' '))));
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    if (!CGlobal::runProcess(folder, QStringLiteral("python"), arguments, out, err, exitCode,
                             ScriptTimeLimitMs))
    {
        WYN_INFO(QStringLiteral("Unable to run configure script"));
        updateCVNToolsNSTaskResults(index, QStringLiteral("UnableToRunScript"), Failed);
        return 1;
    }
    WYN_INFO(QStringLiteral("The exitCode for the configure process is %1").arg(exitCode));
    // Exit code 16 is a success for STORAGE alone. The BIOS table does not hold it, so for BIOS
    // mapExitCodeForConfigure turns 16 into IncorrectExitCodeForConfigure and the task ends
    // Failed.
    if (exitCode == 0 || (exitCode == 16 && same(type, "STORAGE")))
    {
        updateCVNToolsNSTaskResults(index, QStringLiteral("Success"), Activated);
        return 0;
    }
    updateCVNToolsNSTaskResults(index, mapExitCodeForConfigure(exitCode, type), Failed);
    return 1;
}

QString CConfigureCommandExecutor::copyBinFileFromBlobToPath(QString key, QString nameSpace, QString folder)
{
    if (key.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    // Read from the namespace that was listed: the keys found there are the
    // program's pieces.
    const QString path = folder + key;
    QByteArray output;
    QString etag;
    // The command is one string of words parted by blanks, so no part may hold a blank: the key
    // comes from a pattern of letters and digits, and the caller has checked the namespace with
    // isPlainWord.
    m_adapter.performZRVcalls(REST_CVNGOOEY,
                              QStringLiteral("--read --key ") + key + QStringLiteral(" --namespace ") +
                                  nameSpace + QStringLiteral(" -f ") + path,
                              output, etag, CHIntent());
    return path;
}

// Leaves the whole program in the folder under its unnumbered name and returns 0, or returns 1. No
// chunks at all is a failure, a single one is copied or already in place, and several are joined
// by number.
int CConfigureCommandExecutor::aggregateZipFiles(QString type, QString folder, QStringList chunkFiles)
{
    const QString targetName = same(type, "BIOS") ? BiosActuatorZip : LocalStorageActuatorZip;
    const QString target = folder + targetName;
    if (chunkFiles.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Copy from Blob failed. No matching file found in staging path"));
        return 1;
    }
    if (chunkFiles.size() == 1)
    {
        WYN_INFO(QStringLiteral("Aggregation of files not needed. Only a single file present"));
        // The signature names the program, not its one piece.
        if (QFileInfo(chunkFiles.first()).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
            return 0;
        // QFile::copy does not overwrite an existing file, so a target left from an earlier run
        // has to go first.
        QFile::remove(target);
        if (!QFile::copy(chunkFiles.first(), target))
        {
            WYN_ERROR(QStringLiteral("Copy of %1 to %2 failed").arg(chunkFiles.first(), target));
            return 1;
        }
        return 0;
    }
    // The pieces are numbered: join them in numeric order (1, 2, ..., 10).
    std::stable_sort(chunkFiles.begin(), chunkFiles.end(),
                     [](const QString& a, const QString& b) { return chunkNumber(a) < chunkNumber(b); });
    // The join goes to a separate file because a piece without a number has the target's own path,
    // and opening the target for output would empty it before cat reads it. The rename then puts
    // the finished program in place in one step.
    const QString partial = target + QStringLiteral(".part");
    QProcess cat;
    cat.setProgram(QStringLiteral("cat"));
    cat.setArguments(chunkFiles);
    cat.setStandardOutputFile(partial, QIODevice::Truncate);
    cat.start();
    const bool finished = cat.waitForFinished(-1);
    // The tests run left to right, so the rename takes place only after cat has ended normally
    // with 0. A piece that cannot be read makes cat exit non-zero, and the target is then left as
    // it was.
    if (!finished || cat.exitStatus() != QProcess::NormalExit || cat.exitCode() != 0 ||
        std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0)
    {
        QFile::remove(partial);
        WYN_ERROR(
            QStringLiteral(
                "Aggregation of chunks failed for %1. Command used is %2. Configure operation will fail")
                .arg(targetName, QStringLiteral("cat ") + chunkFiles.join(QLatin1Char(' '))));
        return 1;
    }
    WYN_INFO(QStringLiteral("Aggregation of files done. File created in staging directory"));
    return 0;
}

// Builds the list from the keys embedded as Qt resources, each named by its key ID in capitals
// plus ".pub". A key that cannot be opened or written out is left out, so the list can be empty,
// and validateSignature then refuses.
QStringList CConfigureCommandExecutor::trustedFingerprints(const QString& homeFolder)
{
    QStringList trusted;
    for (int i = 0; i < kBuiltInKeyCount; ++i)
    {
        const QString name = QString::fromLatin1(kBuiltInKeyIds[i]).toUpper() + QStringLiteral(".pub");
        QFile resource(QStringLiteral(":/") + name);
        if (!resource.open(QIODevice::ReadOnly))
            continue;
        // gpg reads files and not Qt resources, so the key is written to disk for the listing and
        // removed afterwards.
        const QString copy = homeFolder + QStringLiteral("/trusted-") + name;
        if (!CGlobal::writeToFile(QString::fromLatin1(resource.readAll()), copy))
            continue;
        trusted << fingerprintsOf(homeFolder, copy);
        QFile::remove(copy);
    }
    return trusted;
}

// Imports into the agent's own keyring the keys of the signature folder whose
// fingerprints are all on the trusted list; true when at least one was.
bool CConfigureCommandExecutor::importTrustedKeys(const QString& homeFolder, const QStringList& trusted)
{
    const QString keyring = homeFolder + QLatin1Char('/') + KeyringFile;
    const QDir signatures{QString::fromLatin1(SignatureFolder)};
    bool imported = false;
    for (const QString& name : signatures.entryList(QDir::Files))
    {
        // A FAT floppy shows short names in capitals ("05794F33.PUB").
        if (!name.endsWith(QLatin1String(".pub"), Qt::CaseInsensitive))
            continue;
        const QString path = signatures.absoluteFilePath(name);
        const QStringList keys = fingerprintsOf(homeFolder, path);
        // The empty test is needed because all_of is true for an empty list. All keys must be
        // trusted, as gpg --import takes in the whole file: one with a trusted and a foreign key
        // is refused entirely.
        const bool known =
            !keys.isEmpty() &&
            std::all_of(keys.begin(), keys.end(), [&](const QString& key) { return trusted.contains(key); });
        if (!known)
        {
            WYN_ERROR(
                QStringLiteral("The key file %1 holds no trusted signing key and is not imported").arg(name));
            continue;
        }
        QByteArray out;
        QByteArray err;
        int exitCode = -1;
        if (CGlobal::runProcess(homeFolder, QStringLiteral("gpg"),
                                {QStringLiteral("--batch"), QStringLiteral("--homedir"), homeFolder,
                                 QStringLiteral("--no-default-keyring"), QStringLiteral("--keyring"), keyring,
                                 QStringLiteral("--import"), path},
                                out, err, exitCode, CGlobal::kHostCommandTimeLimitMs) &&
            exitCode == 0)
            imported = true;
    }
    ::chmod(QFile::encodeName(keyring).constData(), 0600);
    return imported;
}

// Returns 0 only when gpg accepts the detached signature and the signing key is on the built-in
// list, and 1 otherwise. Keys are imported first, because gpg can verify only with a key in the
// keyring.
int CConfigureCommandExecutor::validateSignature(QString folder, QString fileName)
{
    const QString data = folder + fileName;
    const QString signature = QLatin1String(SignatureFolder) + fileName + QStringLiteral(".sig");
    if (!QFileInfo(data).isFile())
    {
        WYN_ERROR(
            QStringLiteral("The location does not have any public key files or unable to read the location"));
        return 1;
    }
    // The program runs as root: only a signature by one of the maker's
    // built-in keys counts, checked in a keyring of the agent's own.
    const QString home = QDir::cleanPath(QLatin1String(KeyringFolder));
    const QStringList trusted = makePrivateFolder(home) ? trustedFingerprints(home) : QStringList();
    if (trusted.isEmpty() || !importTrustedKeys(home, trusted))
    {
        WYN_ERROR(QStringLiteral("Unable to import any public key files or unable to read the location"));
        return 1;
    }
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    // --status-fd 1 sends gpg's machine-readable status lines to standard output, where the loop
    // below finds them in out.
    const bool ran = CGlobal::runProcess(
        home, QStringLiteral("gpg"),
        {QStringLiteral("--batch"), QStringLiteral("--homedir"), home, QStringLiteral("--no-default-keyring"),
         QStringLiteral("--keyring"), home + QLatin1Char('/') + KeyringFile, QStringLiteral("--status-fd"),
         QStringLiteral("1"), QStringLiteral("--verify"), QStringLiteral("--ignore-time-conflict"), signature,
         data},
        out, err, exitCode, CGlobal::kHostCommandTimeLimitMs);
    // gpg's exit code tells that some key in the keyring made the signature, not which one. The
    // VALIDSIG line names it, so its fingerprints are compared with the built-in list.
    bool valid = false;
    for (const QByteArray& line : out.split('\n'))
    {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.value(0) != "[GNUPG:]" || fields.value(1) != "VALIDSIG")
            continue;
        // Field 2 is the fingerprint of the key that signed, and the last field that of its
        // primary key. They differ when a subkey signed, and as the trusted list holds primary
        // fingerprints, the last field is then the one that matches.
        const QString signer = QString::fromLatin1(fields.value(2)).toUpper();
        const QString primary = QString::fromLatin1(fields.last()).toUpper();
        valid = valid || trusted.contains(signer) || trusted.contains(primary);
    }
    if (ran && exitCode == 0 && valid)
    {
        WYN_INFO(
            QStringLiteral(
                "Verification of the file %1 completed successfully. Proceeding to configure the device.")
                .arg(fileName));
        return 0;
    }
    WYN_ERROR(QStringLiteral("The GPG verification of the file %1 failed").arg(fileName));
    return 1;
}

// The same number means different things per type: 4 gives BiosSettingFailValidateSettings for
// BIOS and LssMismatchConfigurationsNotSupportedEncryption for STORAGE. A code missing from the
// type's table, such as 12, gives IncorrectExitCodeForConfigure.
QString CConfigureCommandExecutor::mapExitCodeForConfigure(int exitCode, QString type)
{
    static const std::map<int, const char*> bios = {
        {1, "BiosSettingFailLoadSettingsBlob"}, {2, "BiosSettingFailLoadCurrentSettings"},
        {3, "BiosSettingFailApplySettings"},    {4, "BiosSettingFailValidateSettings"},
        {101, "BiosSettingInternalError"},      {201, "BiosWriteResultToBlobFailed"}};
    static const std::map<int, const char*> storage = {
        {1, "LssStorageSettingFailLoadSettingsBlob"},
        {2, "LssFailEstablishInitialState"},
        {3, "LssFailEstablishReadControllerNode"},
        {4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {5, "LssReinitializeControllerFailed"},
        {6, "LssInternalError"},
        {7, "LssMultipleLogicalDrives"},
        {8, "LssMismatchGuid"},
        {9, "LssMismatchConfigurationsNotSupported"},
        {10, "LssLogicalDriveAddFailed"},
        {11, "LssSetPriorityNoneFailed"},
        {13, "LssInternalErrorDuringExecution"},
        {14, "LssWriteResultToBlobFailed"},
        {15, "LssMismatchConfigurationsNotSupportedZyxDrivetype"},
        {111, "LssSetPriorityPrimaryFailed"},
        {170, "LssNoLogicalDriveResent"},
        {171, "LssQ725XMismatchGuid"},
        {173, "LssUnableDeleteLogicalDrive"}};
    const std::map<int, const char*>& table = same(type, "BIOS") ? bios : storage;
    const auto found = table.find(exitCode);
    return QLatin1String(found == table.end() ? "IncorrectExitCodeForConfigure" : found->second);
}

// Sets the outcome in the task and stores the whole list. With an index out of range or a task
// without TaskResults no outcome is set, but the list is still written.
void CConfigureCommandExecutor::updateCVNToolsNSTaskResults(int index, QString messageId,
                                                            OfflineStatus status)
{
    if (index >= 0 && index < m_taskList.size())
    {
        const QSharedPointer<CHIntent> results =
            child(child(m_taskList.at(index), "Properties"), "TaskResults");
        if (!results.isNull())
        {
            results->amm(QStringLiteral("MessageID"), messageId);
            results->amm(QStringLiteral("TaskState"), status == Activated ? QStringLiteral("Activated")
                                                      : status == Running ? QStringLiteral("Running")
                                                                          : QStringLiteral("Failed"));
        }
    }
    QString etag;
    if (m_serverSettings)
    {
        m_dataInterface.setHIntentList(OS_PNVTASKSETTINGS_NS, TaskSettingsMember, m_taskList, etag);
        return;
    }
    m_dataInterface.setHIntentList(CVNTOOLS_TASKSETTINGS_NS, TaskSettingsMember, m_taskList, etag);
    m_dataInterface.syncTaskSettingsToPNV(index);
}

// ---- the stage form -------------------------------------------------------

int CConfigureCommandExecutor::stageSignatureFiles()
{
    QString mountPoint;
    // The result and the path together give three cases. A path means a floppy with the signature
    // files is there and is used as it is; found without a path means a floppy without them, which
    // may have to be ejected; neither means one has to be inserted.
    const bool found = CISOMounter::findFloppyMountedPath(mountPoint, SignatureFileNames);
    bool inserted = false;
    if (mountPoint.isEmpty())
    {
        bool mayInsert = true;
        if (found)
        {
            WYN_INFO(QStringLiteral("Required files are not available at mounted location."));
            QString etag;
            if (!m_adapter.isMediaMounted(FloppyMedia, etag))
            {
                WYN_INFO(
                    QStringLiteral("Nimo Virtual Media USB/Floppy is not mounted, dismount not required."));
            }
            else
            {
                WYN_INFO(QStringLiteral("WYN will dismount the existing image."));
                if (disMountVirtualMediaFloppy() == 0)
                {
                    CGlobal::sleep(m_ejectWaitMs);
                    WYN_INFO(QStringLiteral("Floppy dismounted successfully"));
                }
                else
                {
                    WYN_ERROR(QStringLiteral(
                        "Dismounting the existing path failed. Cannot continue with configure."));
                    // With the old image still in place no new one is inserted; mountPoint stays
                    // empty, and the run ends in the failure below.
                    mayInsert = false;
                }
            }
        }
        if (mayInsert)
        {
            WYN_INFO(QStringLiteral("WYN will mount the correct image available in TaskSettings."));
            mountPoint = mountAndFindMountedPath(inserted);
        }
    }
    // A floppy this run inserted is ejected on every road: left in, it would
    // keep the controller's virtual media busy.
    auto ejectInserted = [&](int result)
    {
        // A floppy that was there before this run is left in place. For an inserted one, a failed
        // eject turns a result of 0 into 1.
        if (!inserted)
            return result;
        if (disMountVirtualMediaFloppy() == 0)
        {
            WYN_INFO(QStringLiteral("Floppy dismounted successfully"));
            return result;
        }
        WYN_INFO(QStringLiteral("Dismounting the Floppy failed."));
        return 1;
    };
    if (mountPoint.isEmpty())
    {
        WYN_ERROR(QStringLiteral(
            "Staging for configuration operation failed. The discovered floppy path is incorrect"));
        return ejectInserted(1);
    }
    WYN_INFO(QStringLiteral("Floppy location = %1").arg(mountPoint));
    if (!QDir().mkpath(QLatin1String(SignatureFolder)))
    {
        WYN_ERROR(
            QStringLiteral("The creation of the signature folder failed. Cannot continue with configure."));
        return ejectInserted(1);
    }
    int result = 0;
    if (copySignatureFiles(mountPoint))
    {
        WYN_INFO(QStringLiteral(
                     "The contents of the floppy image have been copied from %1 to /opt/wyn/signature_files")
                     .arg(mountPoint));
    }
    else
    {
        WYN_ERROR(QStringLiteral(
                      "The copy of signature files from [%1] failed. Signature verification will fail during "
                      "configure.")
                      .arg(mountPoint));
        result = 1;
    }
    return ejectInserted(result);
}

// Reads the page afresh, as execute leaves for the stage road before it fills m_taskList. The
// first non-empty SourceUri in list order is used; Order plays no part. An empty string means none
// was found.
QString CConfigureCommandExecutor::getFloppyUriPath()
{
    QString etag;
    for (const QSharedPointer<CHIntent>& task :
         m_dataInterface.getHIntentList(taskPage(), TaskSettingsMember, etag))
    {
        const QString uri = text(child(child(task, "Properties"), "BaselineSettings"), "SourceUri");
        if (!uri.isEmpty())
        {
            WYN_INFO(QStringLiteral("Floppy URI found = [%1]").arg(CSecretMask::maskAndNote(uri)));
            return uri;
        }
    }
    WYN_ERROR(QStringLiteral("Floppy URI not found in TaskSettings."));
    return QString();
}

int CConfigureCommandExecutor::mountVirtualMediaFloppy()
{
    const QString uri = getFloppyUriPath();
    // The URI must start with http or https and end in .img, in any letter case; one with a query
    // after .img is refused. The refusal comes before the first attempt, so it costs no retry
    // waits.
    if (uri.isEmpty() ||
        !(uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
          uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) ||
        !uri.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
        return 1;
    CISOMounter mounter(m_adapter);
    int result = 1;
    for (int attempt = 1; attempt <= MountAttempts; ++attempt)
    {
        WYN_INFO(QStringLiteral("Floppy URI [%1] mount attempt %2 retry count %3\n")
                     .arg(CSecretMask::maskAndNote(uri))
                     .arg(attempt)
                     .arg(MountAttempts));
        QStringList mountPoints;
        result = mounter.mountISO(uri, mountPoints, FloppyMedia);
        if (result == 0)
        {
            WYN_INFO(QStringLiteral("Successfully mounted the floppy drive."));
            return 0;
        }
        if (result == 28)
            WYN_INFO(QStringLiteral("Nimo Virtual Media is busy."));
        // No wait follows the last attempt, so N attempts have N - 1 waits between them. The
        // caller gets the result of that last attempt.
        if (attempt == MountAttempts)
            break;
        WYN_INFO(QStringLiteral(
                     "Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 retries.")
                     .arg(m_mountRetryWaitMs / 1000)
                     .arg(attempt + 1)
                     .arg(MountAttempts));
        CGlobal::sleep(m_mountRetryWaitMs);
    }
    return result;
}

QString CConfigureCommandExecutor::mountAndFindMountedPath()
{
    bool inserted = false;
    return mountAndFindMountedPath(inserted);
}

QString CConfigureCommandExecutor::mountAndFindMountedPath(bool& inserted)
{
    // True together with an empty returned path means the image went in but the signature files
    // were not found on it. The caller therefore decides on ejecting by this flag and not by the
    // path.
    inserted = mountVirtualMediaFloppy() == 0;
    if (!inserted)
        return QString();
    QString mountPoint;
    CISOMounter::findFloppyMountedPath(mountPoint, SignatureFileNames);
    return mountPoint;
}

int CConfigureCommandExecutor::disMountVirtualMediaFloppy()
{
    CISOMounter mounter(m_adapter);
    return mounter.disMount(FloppyMedia);
}

bool CConfigureCommandExecutor::copySignatureFiles(QString mountPoint)
{
    WYN_INFO(QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(mountPoint));
    // Tested before the folder is cleared: with a wrong mount point the signatures staged earlier
    // stay in place.
    if (!QFileInfo(mountPoint).isDir())
        return false;
    // Cleared first so that keys and signatures of an earlier image do not stay beside the new
    // ones.
    CGlobal::clearFolder(QLatin1String(SignatureFolder));
    return CGlobal::copyFolder(mountPoint, QLatin1String(SignatureFolder), QStringList(), false, true, false,
                               QStringList(), 0);
}
