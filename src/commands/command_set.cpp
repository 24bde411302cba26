// The set command: its parameter names, their indexes and the member rule that checks each value,
// all from the members' rows.
#include "command.h"

#include "settingsmembers.h"
#include "settingvaluerules.h"

namespace
{
// The set parameters that are no member: the controller login's own values.
struct LoginRow
{
    const char* name;
    int index;
};

const LoginRow kLoginParameters[] = {
    {"NIMOUSERNAME", SetParameterIndex::NimoUsername},
    {"NIMOPASSWORD", SetParameterIndex::NimoPassword},
    {"NIMOCERTIFICATE", SetParameterIndex::NimoCertificate},
};
} // namespace

void CCommand::initSetCommandParamHash(QHash<QString, int>& userTable, QHash<QString, int>& internalTable)
{
    userTable.clear();
    for (const CSettingsMember* member : CSettingsMember::setParameters())
        (member->user ? userTable : internalTable).insert(QLatin1String(member->setKey), member->index);
    for (const LoginRow& row : kLoginParameters)
        userTable.insert(QLatin1String(row.name), row.index);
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

// The set parameters stand for settings members; each member's rule is its record's.
bool CCommand::validateValuesSetCommandParam(int index, QString& value, bool quiet)
{
    // A member's rule may give the value its plain form; a value refused by any rule comes back as
    // it was given.
    QString checked = value;
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    if (member != nullptr && member->rule != nullptr && !member->rule(checked, quiet))
        return false;
    // No setting keeps a line break or a tab (the login's own texts are not settings).
    if (member != nullptr &&
        !CSettingValueRules::plainText(QString::fromLatin1(member->setKey).toLower(), checked, quiet))
        return false;
    value = checked;
    return true;
}

bool CCommand::isInternalSetParameter(int index)
{
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    return member != nullptr && !member->user;
}

bool CCommand::validateValuesSpecialSetCommandParam(int index, QString& value, bool permitted, bool quiet)
{
    Q_UNUSED(value);
    Q_UNUSED(quiet);
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    return member != nullptr && member->gate == CSettingsMember::SelfUpdateEntry && permitted;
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
