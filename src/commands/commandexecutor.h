#ifndef COMMANDEXECUTOR_H
#define COMMANDEXECUTOR_H

#include "hintent.h"
#include "retcode.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;

// Base of every command executor. The application runs an executor only
// through execute(); each executor first asks its own isCommandAllowed().
// Outcomes are recorded for the administrator, the controller and the
// infrastructure manager through the operations below, so that every
// executor records them the same way.
class CCommandExecutor
{
public:
    // The kind of a user message: where it goes besides the console.
    enum MsgType
    {
        Information = 0, // logged as INFO with the caller's health-log code
        Error = 1,       // logged as ERROR
        Warning = 2,     // logged as WARN
        ConsoleOnly = 3  // not logged (also every other value)
    };

    // consoleOff: no administrator at the console (automatic pass, recovery);
    // silent: no console output either. Every derived constructor takes the two
    // first, in this order.
    CCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    CCommandExecutor(const CCommandExecutor&) = delete;
    CCommandExecutor& operator=(const CCommandExecutor&) = delete;

    virtual ~CCommandExecutor();
    virtual int execute() = 0;
    virtual void setOverrideFlag(bool value);
    virtual void setParameterList(QList<QSharedPointer<CHIntent>> parameters);
    virtual void printUserMessage(QString message, bool simplify, bool newline, MsgType type, int healthCode);
    // Throws std::runtime_error: every executor that is asked answers itself.
    virtual bool isCommandAllowed();

    // Outcome recording through the settings facade (request state, message
    // identifier, the ten additional message identifiers, the install-or-stage
    // mode, and the mirror to the infrastructure manager's page). Each call
    // first clears the previous additional identifiers on the controller, so
    // the last recording of a command wins.
    int setStatusAndMessageID(QString state, RetCode retCode, QList<RetCode> additionalCodes,
                              bool noDependencyNote, QStringList ignored, QList<QStringList> additionalArgs,
                              QString engineMessageId);
    int setAdditionalMessageID(QList<RetCode> codes);
    void setGranularMessage(RetCode retCode, QString args, bool splitArgs);
    QList<QSharedPointer<CHIntent>> getAdditionalMessageIdsPtr(QList<RetCode> codes, QList<QStringList> args,
                                                               QString engineMessageId);

    // The ten-object list of additional message identifiers: the controller's
    // last message identifier and the engine's when given, then the full
    // identifiers of the codes (each with its arguments), then empty fillers;
    // codes beyond the tenth place are dropped.
    static QList<QSharedPointer<CHIntent>> buildAdditionalMessageList(const QString& controllerMessageId,
                                                                      const QList<RetCode>& codes,
                                                                      const QList<QStringList>& args,
                                                                      const QString& engineMessageId);

    static const int AdditionalMessageCount = 10;

protected:
    // Mirrors the agent's settings to the manager's page; 16 (the request
    // changed meanwhile) is told to the user.
    int mirrorToManager();

    bool consoleOff;
    bool silent;
    CWYNMetadataInterface& metadata;
};

#endif // COMMANDEXECUTOR_H
