// The set command: its parameter names, their indexes and the rule of each value.
#include "command.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

namespace
{
struct NameRow
{
    const char* name;
    int index;
    bool user;
};

const NameRow kSetParameterNames[] = {
    {"POLLINGINTERVALINMINUTES", SetParameterIndex::PollingIntervalInMinutes, true},
    {"MODE", SetParameterIndex::Mode, true},
    {"STAGINGDIRECTORY", SetParameterIndex::StagingDirectory, true},
    {"FORCE", SetParameterIndex::Force, true},
    {"IGNOREWARNINGS", SetParameterIndex::IgnoreWarnings, true},
    {"OPTIONALCOMPONENTS", SetParameterIndex::OptionalComponents, true},
    {"ACTION", SetParameterIndex::Action, true},
    {"REBOOTMESSAGE", SetParameterIndex::RebootMessage, true},
    {"REBOOTDELAY", SetParameterIndex::RebootDelay, true},
    {"BASELINEURI", SetParameterIndex::BaselineUri, true},
    {"SAVELOGS", SetParameterIndex::SaveLogs, true},
    {"STAGERETRYCOUNT", SetParameterIndex::StageRetryCount, true},
    {"TPMBYPASSFLAG", SetParameterIndex::TpmByPassFlag, true},
    {"OPERATIONREQUESTOR", SetParameterIndex::OperationRequestor, false},
    {"ISSELFUPDATE", SetParameterIndex::IsSelfUpdate, false},
    {"SELFUPDATESTATUS", SetParameterIndex::SelfUpdateStatus, false},
    {"WYNCOMPNAME", SetParameterIndex::WynCompName, false},
    {"CVNTARQPID", SetParameterIndex::CvnTarqPid, false},
    {"REQUESTSTATUS", SetParameterIndex::RequestStatus, false},
    {"BASELINEVERSION", SetParameterIndex::BaselineVersion, false},
    {"INSTALLSTAGEOCCURREDMODE", SetParameterIndex::InstallStageOccurredMode, true},
    {"VERIFY", SetParameterIndex::Verify, false},
    {"REBOOTALLOWED", SetParameterIndex::RebootAllowed, true},
    {"ENABLENIMOQUEUEDUPDATES", SetParameterIndex::EnableNimoQueuedUpdates, true},
    {"NIMOUSERNAME", SetParameterIndex::NimoUsername, true},
    {"NIMOPASSWORD", SetParameterIndex::NimoPassword, true},
    {"DIRECTDEPLOY", SetParameterIndex::DirectDeploy, false},
    {"NIMOCERTIFICATE", SetParameterIndex::NimoCertificate, true},
    {"UPDATESUBOPERATIONALLOWED", SetParameterIndex::UpdateSubOperationAllowed, false},
};

const char* const kForceValues[] = {"DOWNGRADE", "REWRITE", "FIRMWARE", "SOFTWARE", "ALL", "None"};
const char* const kOptionalComponentValues[] = {"SNMP", "TLX", "WBEM", "None"};
const char* const kModes[] = {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"};
const char* const kRebootActions[] = {"ALWAYS", "NEVER", "IFNEEDED", "yes", "no"};
const char* const kOccurredModes[] = {"DeployedInAutoMode",
                                      "DeployedInOnDemandMode",
                                      "StagedInAutoMode",
                                      "StagedInOnDemandMode",
                                      "StagedInOnDemandNimoQueuedMode",
                                      "StagedInAutoNimoQueuedMode",
                                      "DeployedInOnDemandNimoQueuedMode",
                                      "DeployedInAutoNimoQueuedMode",
                                      "None",
                                      ""};

// Folders directly under the root that the staging step must never empty or
// fill, on Linux and on ESXi hosts.
const char* const kSystemFolders[] = {
    "bin",     "boot",  "dev",    "etc",      "home",          "lib",     "lib32",    "lib64",
    "libx32",  "media", "mnt",    "opt",      "proc",          "root",    "run",      "sbin",
    "srv",     "sys",   "tmp",    "usr",      "var",           "vmfs",    "bootbank", "altbootbank",
    "scratch", "store", "locker", "tardisks", "productLocker", "vmimages"};

template <size_t N> bool isOneOf(const QString& value, const char* const (&words)[N])
{
    for (const char* word : words)
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

template <size_t N> bool isListOf(const QString& value, const char* const (&words)[N])
{
    const QStringList pieces = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& piece : pieces)
        if (!isOneOf(piece, words))
            return false;
    return true;
}

// A decimal whole number within the range; text that is not a number fails
// rather than reading as 0.
bool isNumberInRange(const QString& value, int low, int high, bool quiet)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (ok && number >= low && number <= high)
        return true;
    CCommand::printAndLogMessage(
        QStringLiteral("Invalid options: Value given is out of range (%1-%2)").arg(low).arg(high), quiet);
    return false;
}

bool isTrueOrFalse(const QString& value)
{
    return value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0 ||
           value.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0;
}

const QString kTrueOrFalseMessage = QStringLiteral("Invalid options: Supported values are true or false");
} // namespace

void CCommand::initSetCommandParamHash(QHash<QString, int>& userTable, QHash<QString, int>& internalTable)
{
    userTable.clear();
    for (const NameRow& row : kSetParameterNames)
    {
        if (row.user)
            userTable.insert(QLatin1String(row.name), row.index);
        else
            internalTable.insert(QLatin1String(row.name), row.index);
    }
}

bool CCommand::validateParametersSetCommand()
{
    bool success = true;
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& token : tokens)
    {
        const QStringList pieces = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const QString name = pieces.at(0).toUpper();
        if (!m_userSettableNames.contains(name))
        {
            // Later tokens are still checked, so their messages are shown.
            success = false;
            continue;
        }
        if (pieces.size() == 1)
            return false;
        QString value = pieces.at(1);
        m_parameterIndex = m_userSettableNames.value(name);
        if (!validateValuesSetCommandParam(m_parameterIndex, value, false))
            return false;
        createAndAppendParameters(name, value.trimmed());
    }
    if (!success)
        return false;
    addParamToCommand();
    return true;
}

bool CCommand::validateValuesSetCommandParam(int index, QString& value, bool quiet)
{
    switch (index)
    {
    case SetParameterIndex::PollingIntervalInMinutes:
        return isNumberInRange(value, PollingIntervalMin, PollingIntervalMax, quiet);
    case SetParameterIndex::Mode:
        if (isOneOf(value, kModes))
            return true;
        printAndLogMessage(
            QStringLiteral(
                "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"),
            quiet);
        return false;
    case SetParameterIndex::StagingDirectory:
        return validateStagingDirectory(value, quiet);
    case SetParameterIndex::Force:
        if (validateForceValues(value))
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
                               .arg(QLatin1String(kForceValues[0]), QLatin1String(kForceValues[1]),
                                    QLatin1String(kForceValues[2]), QLatin1String(kForceValues[3]),
                                    QLatin1String(kForceValues[4]), QLatin1String(kForceValues[5])),
                           quiet);
        return false;
    case SetParameterIndex::IgnoreWarnings:
    case SetParameterIndex::SaveLogs:
    case SetParameterIndex::TpmByPassFlag:
    case SetParameterIndex::EnableNimoQueuedUpdates:
        if (isTrueOrFalse(value))
            return true;
        printAndLogMessage(kTrueOrFalseMessage, quiet);
        return false;
    case SetParameterIndex::OptionalComponents:
        if (validateOptionalComponents(value))
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
                .arg(QLatin1String(kOptionalComponentValues[0]), QLatin1String(kOptionalComponentValues[1]),
                     QLatin1String(kOptionalComponentValues[2]), QLatin1String(kOptionalComponentValues[3])),
            quiet);
        return false;
    case SetParameterIndex::Action:
        if (isOneOf(value, kRebootActions))
            return true;
        printAndLogMessage(
            QStringLiteral(
                "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded"),
            quiet);
        return false;
    case SetParameterIndex::RebootMessage:
        if (value.length() <= MaxRebootMessageLength)
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                .arg(MaxRebootMessageLength),
            quiet);
        return false;
    case SetParameterIndex::RebootDelay:
        return isNumberInRange(value, RebootDelayMin, RebootDelayMax, quiet);
    case SetParameterIndex::BaselineUri:
        if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
            return true;
        if ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
             value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
            value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive))
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso"),
            quiet);
        return false;
    case SetParameterIndex::StageRetryCount:
        return isNumberInRange(value, StageRetryCountMin, StageRetryCountMax, quiet);
    case SetParameterIndex::InstallStageOccurredMode:
        // An outcome member: refused without a message of its own.
        return isOneOf(value, kOccurredModes);
    case SetParameterIndex::RebootAllowed:
        if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0)
        {
            value = QStringLiteral("True");
            return true;
        }
        if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0)
        {
            value = QStringLiteral("False");
            return true;
        }
        if (isTrueOrFalse(value))
            return true;
        printAndLogMessage(kTrueOrFalseMessage, quiet);
        return false;
    default:
        return true;
    }
}

bool CCommand::validateValuesSpecialSetCommandParam(int index, QString& value, bool permitted, bool quiet)
{
    Q_UNUSED(value);
    Q_UNUSED(quiet);
    switch (index)
    {
    case SetParameterIndex::OperationRequestor:
    case SetParameterIndex::IsSelfUpdate:
    case SetParameterIndex::SelfUpdateStatus:
    case SetParameterIndex::WynCompName:
    case SetParameterIndex::CvnTarqPid:
    case SetParameterIndex::RequestStatus:
    case SetParameterIndex::BaselineVersion:
    case SetParameterIndex::Verify:
        return permitted;
    default:
        return false;
    }
}

bool CCommand::validateForceValues(QString& value)
{
    if (!isListOf(value, kForceValues))
        return false;
    const QStringList pieces = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (pieces.contains(QStringLiteral("ALL"), Qt::CaseInsensitive))
        value = QStringLiteral("ALL");
    return true;
}

bool CCommand::validateOptionalComponents(QString& value)
{
    return isListOf(value, kOptionalComponentValues);
}

void CCommand::printAndLogMessage(QString message, bool quiet)
{
    if (!quiet)
    {
        CGlobal::printOnConsole(message, true);
        std::fflush(stdout);
    }
    WYN_INFO(message);
}

// The staging folder is emptied and filled by the agent as root, and its name
// may come from the controller or an import as well as from the command line:
// only an absolute, normalised path that names no system folder and that no
// one but root can change is taken.
bool CCommand::validateStagingDirectory(const QString& value, bool quiet)
{
    if (value.isEmpty())
    {
        printAndLogMessage(QStringLiteral("Invalid options: Staging directory path cannot be empty"), quiet);
        return false;
    }
    const QStringList parts = value.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    bool sound = value.startsWith(QLatin1Char('/')) && !value.contains(QChar(0)) &&
                 QDir::cleanPath(value) == value && !parts.contains(QStringLiteral("..")) && !parts.isEmpty();
    if (sound && parts.size() == 1 && isOneOf(parts.at(0), kSystemFolders))
        sound = false;
    if (sound && value == QLatin1String("/var/tmp"))
        sound = false;
    if (!sound)
    {
        printAndLogMessage(
            QStringLiteral("Invalid options: Staging directory must be an absolute path without "
                           "\"..\" that names no system folder"),
            quiet);
        return false;
    }
    struct stat st;
    const bool found = ::lstat(QFile::encodeName(value).constData(), &st) == 0;
    if (!found && errno == ENOENT)
        return true; // made by the agent when it stages
    if (!found || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        printAndLogMessage(QStringLiteral("Invalid options: Staging directory must not be a link and must be "
                                          "owned and writable only by root"),
                           quiet);
        return false;
    }
    return true;
}
