#ifndef COMMAND_H
#define COMMAND_H

#include "commandids.h"
#include "hintent.h"
#include "settingvaluerules.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;

// One parsed administrator command: the command word, its id and the parameter
// string, checked against the rule of that command. An accepted command holds
// the member tree "command" ("command_name", "command_index" and the child
// "parameters" with its list "parameter"); everything after the parser reads
// only that tree. The set command's value checks are also used by the import
// executors, so they are static; each asks the rule of the member the
// parameter stands for, which its record holds (CSettingValueRules).
class CCommand
{
public:
    // Limits of the set command's values: those of the records' rules.
    static const int MaxRebootMessageLength = CSettingValueRules::MaxRebootMessageLength;
    static const int PollingIntervalMin = CSettingValueRules::PollingIntervalMin;
    static const int PollingIntervalMax = CSettingValueRules::PollingIntervalMax;
    static const int RebootDelayMin = CSettingValueRules::RebootDelayMin;
    static const int RebootDelayMax = CSettingValueRules::RebootDelayMax;
    static const int StageRetryCountMin = CSettingValueRules::StageRetryCountMin;
    static const int StageRetryCountMax = CSettingValueRules::StageRetryCountMax;

    CCommand(int commandId, QString commandName, QString parameterString, CWYNMetadataInterface& metadata);
    ~CCommand();
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    // Starts over with a new command: fresh member trees, parameter index -1
    // and, for the set command, its two name tables.
    void initialize(int commandId, QString commandName, QString parameterString);

    // Runs the rule of the command id; true when the command tree is complete.
    bool validateParameterAndValues();

    // The command tree; it has "command_name" only after an accepted rule.
    QSharedPointer<CHIntent> getCommandHIntent() const { return m_command; }

    // Why the last refused parameter string was refused, naming the word at
    // fault (a value after a password is never named); empty when accepted.
    const QString& fault() const { return m_fault; }
    // Lines the user should see although the command was accepted.
    const QStringList& warnings() const { return m_warnings; }

    void addParamToCommand();
    void createAndAppendParameters(QString name, QString value);
    bool validateParametersNoParam();
    bool validateParametersFromList(QStringList allowedNames);
    static bool checkFileExists(QString path);
    static bool checkDirExists(QString path);

    // ---- the set command -------------------------------------------------
    static void initSetCommandParamHash(QHash<QString, int>& userTable, QHash<QString, int>& internalTable);
    bool validateParametersSetCommand();
    static bool validateValuesSetCommandParam(int index, QString& value, bool quiet);
    static bool validateValuesSpecialSetCommandParam(int index, QString& value, bool permitted, bool quiet);
    // Whether the index names one of the agent's internal entries (the
    // internal table of initSetCommandParamHash).
    static bool isInternalSetParameter(int index);
    static bool validateForceValues(QString& value);
    static bool validateOptionalComponents(QString& value);
    static void printAndLogMessage(QString message, bool quiet);
    // The rule every staging folder name must pass, wherever it comes from;
    // a refusal is logged (and printed unless quiet).
    static bool validateStagingDirectory(const QString& value, bool quiet);

    // Command-line text for the log, with a password never shown. The text is
    // one argument or arguments joined by blanks: where they were joined, the
    // end of a value can no longer be told (it may hold blanks, quotes and
    // "="), so everything after the first "nimopassword=" (any case) is
    // replaced by a fixed mask. Control characters come out as escapes, so
    // that the entry stays one entry.
    static QString maskPassword(const QString& text);
    // The arguments joined by blanks for the log, each password argument's
    // whole value masked and the other arguments kept.
    static QString maskArguments(const QStringList& arguments);

private:
    bool validateParametersHelpCommand() { return validateParametersNone(); }
    bool validateParametersStatusCommand();
    bool validateParametersStageCommand();
    bool validateParametersInstallCommand();
    bool validateParametersInstallrebootCommand();
    bool validateParametersImportConfigCommand() { return validateParametersFileCommand(); }
    bool validateParametersExportConfigCommand();
    bool validateParametersRegisterCommand() { return validateParametersNone(); }
    bool validateParametersDeregisterCommand() { return validateParametersNone(); }
    bool validateParametersClearStagingCommand();
    bool validateParametersActivateCommand();
    bool validateParametersStopCommand();
    bool validateParametersStartCommand() { return validateParametersStopCommand(); }
    bool validateParametersVersionCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersVerifyCommand() { return validateParametersActivateCommand(); }
    bool validateParametersIsSelfUpdateCommand() { return validateParametersNone(); }
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersImportConfigFromXPKCommand() { return validateParametersNone(); }
    bool validateParametersNimoQueuedUpdateCommand();
    bool validateParametersClearNIMOCredsCommand() { return validateParametersNone(); }
    bool validateParametersAddCertificateCommand() { return validateParametersFileCommand(); }
    bool validateParametersClearCertificateCommand() { return validateParametersNone(); }

    // Shared bodies: an optional list of names, one existing path, and the
    // return-code tokens of the deploy-finish and queued-update commands.
    bool validateParametersOptionalList(const QStringList& allowedNames);
    // The rule of a command that takes no parameters, naming the first one given.
    bool validateParametersNone();
    bool validateParametersFileCommand();
    bool validateParametersReturnCode(const QString& ruleName);

    // Keeps the first reason of a refusal; always false, for "return refuse(...)".
    bool refuse(const QString& reason);
    // Refuses the command line when it holds "simulate" (no dry run exists).
    bool refuseSimulate();
    // "-status" for the status command: how the user typed the word.
    QString commandWord() const;

    int m_commandId = 0;
    int m_parameterIndex = -1;
    // Kept for the command's life; no rule reads settings.
    [[maybe_unused]] CWYNMetadataInterface& m_metadata;
    QString m_commandName;
    QString m_parameterString;
    QHash<QString, int> m_userSettableNames;
    QHash<QString, int> m_internalNames;
    QSharedPointer<CHIntent> m_parameters;
    QSharedPointer<CHIntent> m_command;
    QString m_fault;
    QStringList m_warnings;
};

#endif // COMMAND_H
