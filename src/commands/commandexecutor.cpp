/*
 * Reports how a command went: to the console, to the log and, through metadata, to the settings
 * that hold state, message id and additional messages. setStatusAndMessageID does the full report;
 * setAdditionalMessageID and setGranularMessage write additional messages only. The first two
 * build their list with buildAdditionalMessageList and finish with mirrorToManager, which has to
 * run after the writes because it syncs what they stored. consoleOff and silent both mute the
 * console but not the log; consoleOff also decides whether a run is recorded as automatic or on
 * demand.
 */
#include "commandexecutor.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <cstdio>
#include <stdexcept>

CCommandExecutor::CCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata)
    : consoleOff(consoleOff), silent(silent), metadata(metadata)
{
}

CCommandExecutor::~CCommandExecutor() = default;

void CCommandExecutor::setOverrideFlag(bool value)
{
    Q_UNUSED(value);
}

void CCommandExecutor::setParameterList(QList<QSharedPointer<CHIntent>> parameters)
{
    Q_UNUSED(parameters);
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

void CCommandExecutor::printUserMessage(QString message, bool simplify, bool newline, MsgType type,
                                        int healthCode)
{
    // An empty message is neither printed nor logged.
    if (message.isEmpty())
        return;
    // simplified() trims the ends and turns each run of white space, line breaks included, into
    // one blank: "a\n  b " becomes "a b". Console and log get the same text.
    const QString text = simplify ? message.simplified() : message;
    // Only the console part depends on the two flags; the log entry below is written either way.
    if (!consoleOff && !silent)
    {
        CGlobal::printOnConsole(text, newline);
        // Pushes the text out at once; otherwise it could wait in the buffer when output goes to a
        // pipe or a file.
        std::fflush(stdout);
    }
    // healthCode reaches the log only for Information; errors and warnings are logged with 0.
    switch (type)
    {
    case Information:
        WYN_LOG(CLogger::INFO, text, healthCode);
        break;
    case Error:
        WYN_LOG(CLogger::ERROR, text, 0);
        break;
    case Warning:
        WYN_LOG(CLogger::WARN, text, 0);
        break;
    // A message of any other type is printed but leaves no log entry.
    default:
        break;
    }
}

// Fills a list of AdditionalMessageCount entries: the controller's id if there is one, then the
// engine's, then the codes in their order, then entries with an empty id. If the count were 5, one
// leading id and two codes would give three filled entries and two empty ones.
QList<QSharedPointer<CHIntent>>
CCommandExecutor::buildAdditionalMessageList(const QString& controllerMessageId, const QList<RetCode>& codes,
                                             const QList<QStringList>& args, const QString& engineMessageId)
{
    QList<QSharedPointer<CHIntent>> list;
    auto appendEntry = [&list](const QString& id, const QStringList& arguments)
    {
        QSharedPointer<CHIntent> entry(new CHIntent());
        entry->amm(QStringLiteral("MessageID"), id);
        // An entry without arguments has no "MessageArgs" member at all, rather than an empty
        // list.
        if (!arguments.isEmpty())
            entry->amm(QStringLiteral("MessageArgs"), arguments);
        list.append(entry);
    };
    int leading = 0;
    if (!controllerMessageId.isEmpty())
    {
        appendEntry(controllerMessageId, QStringList());
        ++leading;
    }
    if (!engineMessageId.isEmpty())
    {
        WYN_INFO(QStringLiteral("TARQadditionalMessageID = %1").arg(engineMessageId));
        appendEntry(engineMessageId, QStringList());
        ++leading;
    }
    // Codes that find no room are left out, from the end of the list. Each leading id takes one
    // position away from them.
    for (int i = 0; i < AdditionalMessageCount - leading; ++i)
    {
        QString id;
        QStringList arguments;
        if (i < codes.size())
        {
            CGlobal::getRedfishMessageID(codes.at(i), id);
            // Codes and argument lists are paired by position; a code past the end of args simply
            // gets no arguments.
            if (i < args.size())
                arguments = args.at(i);
            WYN_INFO(QStringLiteral("additionalMessageID = %1").arg(id));
        }
        appendEntry(id, arguments);
    }
    return list;
}

QList<QSharedPointer<CHIntent>> CCommandExecutor::getAdditionalMessageIdsPtr(QList<RetCode> codes,
                                                                             QList<QStringList> args,
                                                                             QString engineMessageId)
{
    // The controller's id is read at the time of each call and takes the first position when it is
    // not empty.
    return buildAdditionalMessageList(CZRVAdapter::Nimomsgid, codes, args, engineMessageId);
}

namespace
{
// The end states after which the controller offers no further sub-operation.
bool isEndState(const QString& state)
{
    // "InstalledPendingReboot" is not an end state here, so the allowed sub-operation is left as
    // it is for that state.
    static const QStringList endStates = {QStringLiteral("Activated"), QStringLiteral("InstallFailed"),
                                          QStringLiteral("StageFailed"), QStringLiteral("ScheduleFailed"),
                                          QStringLiteral("ActivateFailed")};
    return endStates.contains(state, Qt::CaseInsensitive);
}

bool equalsNoCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
} // namespace

int CCommandExecutor::mirrorToManager()
{
    const RetCode result = metadata.syncCVNToolstoOS(false, false);
    // Only this code is shown to the user; any other failure goes to the log alone. The caller
    // gets the code in both cases.
    if (result == RC_STATE_CHANGED_IN_SERVER_SETTINGS)
        printUserMessage(
            QStringLiteral("Operation request was changed unexpectedly while processing previous request"),
            true, true, Error, 0);
    else if (result != RC_SUCCESS)
        WYN_ERROR(QStringLiteral("Failed to sync data from WYN namespace to PNV namespace\n"));
    return result;
}

// The result has two meanings. When the code has no message id, or the status cannot be written,
// retCode comes back; otherwise it is the result of the final sync, so a failed command that was
// reported well returns RC_SUCCESS. The lists are taken by value, so what is appended below does
// not reach the caller.
int CCommandExecutor::setStatusAndMessageID(QString state, RetCode retCode, QList<RetCode> additionalCodes,
                                            bool noDependencyNote, QStringList ignored,
                                            QList<QStringList> additionalArgs, QString engineMessageId)
{
    Q_UNUSED(ignored);
    const QString messageName = convertRetCodeToMessageID(retCode);
    WYN_INFO(QStringLiteral("retCode=%1").arg(static_cast<int>(retCode)));
    WYN_INFO(QStringLiteral("messageID=%1").arg(messageName));
    WYN_INFO(QStringLiteral("AdditionalMessageID count=%1").arg(additionalCodes.size()));

    // Read before the end-state marker below replaces it.
    const QString subOperation =
        metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    // Runs before the early returns below, so it happens even when no new status gets written.
    metadata.dataInterface().clearAdditionalMessageIDNS(false);

    // The write is part of the condition: it is tried only for an end state, and the log line
    // follows only when it returned 0. A failed write does not stop the report.
    if (isEndState(state) &&
        metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"),
                           QStringLiteral("Ignore")) == 0)
        WYN_INFO(QStringLiteral("Update sub operation allowed successfully set to %1")
                     .arg(QStringLiteral("Ignore")));

    if (equalsNoCase(state, QStringLiteral("ScheduleFailed")) && retCode == RC_SCHEDULE_MISSED)
    {
        const QString mode = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
        if (mode.contains(QStringLiteral("Auto"), Qt::CaseInsensitive))
        {
            const bool stage = equalsNoCase(subOperation, QStringLiteral("Stage"));
            const bool stageDeploy = equalsNoCase(subOperation, QStringLiteral("StageDeploy"));
            // Holds when the allowed sub-operation falls short of what the mode would do by
            // itself. "autodeploy" with "Stage" gets the extra message and with "StageDeploy" does
            // not; "autodeployreboot" gets it with either.
            if ((equalsNoCase(mode, QStringLiteral("autodeploy")) && stage) ||
                (equalsNoCase(mode, QStringLiteral("autodeployreboot")) && (stage || stageDeploy)))
            {
                // Goes to the end so that the caller's codes keep their positions, by which their
                // argument lists are found.
                additionalCodes.append(RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION);
                WYN_WARN(QStringLiteral("Schedule is missed due to %1")
                             .arg(convertRetCodeToMessageID(RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION)));
            }
        }
    }

    // Without a message id the status is not written and the sync is skipped.
    if (messageName.isEmpty())
        return retCode;

    // The message id goes first; if that write fails, RequestStatus is not tried and keeps its
    // former value.
    if (metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), messageName) != 0 ||
        metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), state) != 0)
    {
        WYN_INFO(QStringLiteral("Failed to set state & message\n"));
        return retCode;
    }
    WYN_LOG(CLogger::INFO, QStringLiteral("State successfully set to %1").arg(state), 7);
    WYN_LOG(CLogger::INFO, QStringLiteral("MessageID successfully set to %1").arg(messageName), 7);

    // noDependencyNote silences the note for "Activated" only; the other three states ignore it.
    const bool dependencyState = (equalsNoCase(state, QStringLiteral("Activated")) && !noDependencyNote) ||
                                 equalsNoCase(state, QStringLiteral("InstallFailed")) ||
                                 equalsNoCase(state, QStringLiteral("InstalledPendingReboot")) ||
                                 equalsNoCase(state, QStringLiteral("ActivateFailed"));
    if (dependencyState &&
        metadata.getBool(CVNTOOLS_SYSTEM_INVENTORY_NS, QStringLiteral("HasFailedDependencies")))
    {
        QStringList names;
        const QList<QSharedPointer<CHIntent>> components = metadata.getHIntentList(
            CVNTOOLS_SYSTEM_INVENTORY_NS, QStringLiteral("FailedDependencyComponents"));
        for (const auto& component : components)
        {
            bool ok = false;
            // A null component or one without a file name is passed over, so the note can be made
            // with fewer names than components, or with none.
            if (component.isNull() || !component->hasMember(QStringLiteral("ComponentFileName")))
                continue;
            const QString name = component->getStringMember(QStringLiteral("ComponentFileName"), ok);
            if (ok)
                names.append(name);
        }
        // The argument lists stay aligned with their codes: pad the missing
        // positions so that the new entry carries the component names.
        while (additionalArgs.size() < additionalCodes.size())
            additionalArgs.append(QStringList());
        // Surplus lists are cut off for the same reason. With two codes and one list, one empty
        // list is added above; the new code and its names then both land at index 2.
        while (additionalArgs.size() > additionalCodes.size())
            additionalArgs.removeLast();
        additionalCodes.append(RC_FAILED_DEPENDENCY_COMPONENT);
        // All names form one argument, "a.bin,b.bin", not one argument each. With no names the
        // list stays empty and the entry carries no arguments.
        additionalArgs.append(names.isEmpty() ? QStringList() : QStringList(names.join(QLatin1Char(','))));
    }

    if (!additionalCodes.isEmpty() || !engineMessageId.isEmpty())
    {
        // The result is not looked at: state and message id are already stored, and the report
        // goes on without the additional messages if this fails.
        metadata.setHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"),
                                getAdditionalMessageIdsPtr(additionalCodes, additionalArgs, engineMessageId));
        WYN_INFO(QStringLiteral("RetCode for messageArgs for additional message id is %1").arg(messageName));
    }

    // RC_SUCCESS stands for "no mode to record" here. With consoleOff set, "Installing" becomes
    // RC_DEPLOYED_IN_AUTO_MODE, while "StageFailed" leaves the mode stored earlier untouched.
    RetCode modeCode = RC_SUCCESS;
    // Like every other state test here, without regard to case: a state
    // written in another case is still that state.
    if (equalsNoCase(state, QStringLiteral("Staging")))
        modeCode = consoleOff ? RC_STAGED_IN_AUTO_MODE : RC_STAGED_IN_ONDEMAND_MODE;
    else if (equalsNoCase(state, QStringLiteral("Installing")) ||
             equalsNoCase(state, QStringLiteral("Activated")))
        modeCode = consoleOff ? RC_DEPLOYED_IN_AUTO_MODE : RC_DEPLOYED_IN_ONDEMAND_MODE;
    if (modeCode != RC_SUCCESS)
        metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallOrStageOccurredViaMode"),
                           convertRetCodeToMessageID(modeCode));

    // Has to stay last, so that the sync finds the status, the additional messages and the mode
    // already written.
    return mirrorToManager();
}

// Returns 1 when there is nothing to write or the write fails, otherwise the result of the sync.
// State and message id are not touched.
int CCommandExecutor::setAdditionalMessageID(QList<RetCode> codes)
{
    if (codes.isEmpty())
        return 1;
    if (metadata.setHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"),
                                getAdditionalMessageIdsPtr(codes, QList<QStringList>(), QString())) != 0)
    {
        WYN_INFO(QStringLiteral("Failed to set additional message\n"));
        return 1;
    }
    return mirrorToManager();
}

void CCommandExecutor::setGranularMessage(RetCode retCode, QString args, bool splitArgs)
{
    // Setting the message clears the previous ones on the controller first; a
    // clear of its own here would read and write the page once more for nothing.
    WYN_INFO(QStringLiteral("Clearing previous Additional Message ID's from WYN Settings \n"));
    QString messageId;
    // Fills messageId through the reference; args are handed on separately and are not worked into
    // the id.
    CGlobal::getRedfishMessageID(retCode, messageId);
    const RetCode result = metadata.SetAdditionalMessageID(messageId, args, splitArgs);
    WYN_LOG(CLogger::INFO, QStringLiteral("Granular status update  is : %1").arg(messageId), 7);
    if (!args.isEmpty())
        WYN_LOG(CLogger::INFO, QStringLiteral("Granular status Args are : %1").arg(args), 7);
    // A failure is only logged; the method returns nothing, so the caller cannot tell. It does not
    // start a sync itself either.
    if (result != RC_SUCCESS)
        WYN_INFO(QStringLiteral("Unable to set granular message \n"));
}
