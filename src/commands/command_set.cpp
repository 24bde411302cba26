// The set command: its parameter names, their indexes and the member rule that checks each value.
#include "command.h"

#include "settingvaluerules.h"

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

namespace
{
// Parameters whose handler does nothing with an empty value: the reboot
// message is written only when given, and the login's own values are no
// login at all when empty.
bool emptyChangesNothing(int index)
{
    switch (index)
    {
    case SetParameterIndex::RebootMessage:
    case SetParameterIndex::NimoUsername:
    case SetParameterIndex::NimoPassword:
    case SetParameterIndex::NimoCertificate:
        return true;
    default:
        return false;
    }
}
} // namespace

bool CCommand::validateParametersSetCommand()
{
    bool success = true;
    bool afterPassword = false;
    QStringList seen;
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& token : tokens)
    {
        const QStringList pieces = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const QString name = pieces.at(0).toUpper();
        // A word after a password may be a piece of it: it is not named.
        const QString shown = afterPassword ? QStringLiteral("(a word after the password)")
                                            : maskPassword(pieces.at(0).toLower());
        if (name == QLatin1String("NIMOPASSWORD"))
            afterPassword = true;
        if (!m_userSettableNames.contains(name))
        {
            // Later tokens are still checked, so their messages are shown.
            success = false;
            refuse(name.isEmpty()
                       ? (tokens.size() == 1 ? QStringLiteral("-set needs NAME=value")
                                             : QStringLiteral("Empty setting for -set (two blanks in a row)"))
                       : QStringLiteral("Unknown setting for -set: %1").arg(shown));
            continue;
        }
        if (pieces.size() == 1)
            return refuse(QStringLiteral("Setting %1 needs a value (%1=<value>)").arg(shown));
        // Text after a second "=" would be dropped without a word, and an
        // empty value would set nothing while the command reports success.
        if (pieces.size() > 2)
            return refuse(
                QStringLiteral("Setting %1 takes one value; \"=\" cannot be part of it").arg(shown));
        // Both would be applied, the last silently winning.
        if (seen.contains(name))
            return refuse(QStringLiteral("Setting %1 is given more than once").arg(shown));
        seen << name;
        QString value = pieces.at(1);
        const bool empty = value.trimmed().isEmpty();
        m_parameterIndex = m_userSettableNames.value(name);
        // An empty value is taken where its member's rule takes it (an empty
        // install-or-stage mode, a retry count that reads as 0); one that
        // would be handed on and change nothing is refused for that reason.
        if (empty && emptyChangesNothing(m_parameterIndex))
            return refuse(
                QStringLiteral("Setting %1 needs a value (%1=<value>): an empty one changes nothing")
                    .arg(shown));
        if (!validateValuesSetCommandParam(m_parameterIndex, value, false))
            return refuse(empty ? QStringLiteral("Setting %1 needs a value (%1=<value>)").arg(shown)
                                : QStringLiteral("Invalid value for setting %1").arg(shown));
        createAndAppendParameters(name, value.trimmed());
    }
    if (!success)
        return false;
    addParamToCommand();
    return true;
}

namespace
{
// The member's own rule for a set parameter's value.
bool memberRule(int index, QString& value, bool quiet)
{
    switch (index)
    {
    case SetParameterIndex::PollingIntervalInMinutes:
        return CSettingValueRules::pollingIntervalInMinutes(value, quiet);
    case SetParameterIndex::Mode:
        return CSettingValueRules::mode(value, quiet);
    case SetParameterIndex::StagingDirectory:
        return CSettingValueRules::stagingDirectory(value, quiet);
    case SetParameterIndex::Force:
        return CSettingValueRules::installationOptions(value, quiet);
    case SetParameterIndex::IgnoreWarnings:
    case SetParameterIndex::SaveLogs:
    case SetParameterIndex::TpmByPassFlag:
    case SetParameterIndex::EnableNimoQueuedUpdates:
        return CSettingValueRules::trueOrFalse(value, quiet);
    case SetParameterIndex::OptionalComponents:
        return CSettingValueRules::optionalComponents(value, quiet);
    case SetParameterIndex::Action:
        return CSettingValueRules::rebootAction(value, quiet);
    case SetParameterIndex::RebootMessage:
        return CSettingValueRules::rebootMessage(value, quiet);
    case SetParameterIndex::RebootDelay:
        return CSettingValueRules::rebootDelaySeconds(value, quiet);
    case SetParameterIndex::BaselineUri:
        return CSettingValueRules::uriBaseline(value, quiet);
    case SetParameterIndex::StageRetryCount:
        return CSettingValueRules::stageRetryCount(value, quiet);
    case SetParameterIndex::InstallStageOccurredMode:
        return CSettingValueRules::installOrStageOccurredViaMode(value);
    case SetParameterIndex::RebootAllowed:
        return CSettingValueRules::rebootAllowed(value, quiet);
    default:
        return true;
    }
}

} // namespace

// The set parameters stand for settings members; each member's rule is its record's.
bool CCommand::validateValuesSetCommandParam(int index, QString& value, bool quiet)
{
    // A member's rule may give the value its plain form; a value refused by any rule comes back as
    // it was given.
    QString checked = value;
    if (!memberRule(index, checked, quiet))
        return false;
    // No setting keeps a line break or a tab (the login's own texts are not settings).
    const bool login = index == SetParameterIndex::NimoUsername || index == SetParameterIndex::NimoPassword ||
                       index == SetParameterIndex::NimoCertificate;
    if (!login)
        for (const NameRow& row : kSetParameterNames)
            if (row.index == index)
            {
                if (!CSettingValueRules::plainText(QString::fromLatin1(row.name).toLower(), checked, quiet))
                    return false;
                break;
            }
    value = checked;
    return true;
}

bool CCommand::isInternalSetParameter(int index)
{
    for (const NameRow& row : kSetParameterNames)
        if (row.index == index)
            return !row.user;
    return false;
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
    return CSettingValueRules::isInstallationOptionsList(value);
}

bool CCommand::validateOptionalComponents(QString& value)
{
    return CSettingValueRules::isOptionalComponentsList(value);
}

void CCommand::printAndLogMessage(QString message, bool quiet)
{
    CSettingValueRules::report(message, quiet);
}

bool CCommand::validateStagingDirectory(const QString& value, bool quiet)
{
    QString checked = value;
    return CSettingValueRules::stagingDirectory(checked, quiet);
}
