#ifndef SETTINGVALUERULES_H
#define SETTINGVALUERULES_H

#include "ownedfolder.h"

#include <QString>

// The rules for the values of the settings members, kept with the records that
// hold those members: the set command and the import executors check a value
// by asking here (through CCommand::validateValuesSetCommandParam, which maps a
// set parameter to its member's rule), and the namespace pages check
// themselves with the same rules. Words are compared without regard to case;
// numbers are decimal. A refused value is reported through report(): printed
// unless quiet, always logged as INFO.
class CSettingValueRules
{
public:
    // ---- "CVNWYN" (CWYNData, CCVNToolsNS) -------------------------------
    static const int PollingIntervalMin = 2;
    static const int PollingIntervalMax = 1440;
    static bool pollingIntervalInMinutes(const QString& value, bool quiet);
    static bool mode(const QString& value, bool quiet);
    // What a staging folder's name says, wherever it comes from (a page, a
    // record, the command line): absolute, no "." or "..", none of the
    // system's or the agent's own folders. A taken value is rewritten to its
    // plain form (no repeated or final "/"). The host's state of the folder
    // is not looked at: a page holds what its writer said, and the folder is
    // checked again where it is used.
    // The one value that is no folder of this host and is kept all the same:
    // the old Windows default, which a queue walk replaces by today's default
    // for its run; every other road refuses it where it is used.
    static bool stagingFolderName(QString& value, bool quiet);
    // Whether the value is that old Windows default as Windows wrote it (no
    // "/" in it; "...\AppData\Local\wyn" in it, any case).
    static bool isOldWindowsStagingDefault(const QString& value);
    // The name rule and the folder as the host holds it now (every folder on
    // the way root's, writable by no one else, no link): where an
    // administrator chooses the folder (the set command, an import).
    static bool stagingDirectory(QString& value, bool quiet);
    // The refusal of a staging folder: "Staging directory <folder> <why>".
    static QString stagingFolderRefusal(const QString& folder, const safepath::Outcome& outcome);
    // The agent's own state in the main page, refused without a message:
    // "WYNCompName" is empty or a plain package file name, "SelfUpdateStatus"
    // and "Verify" one of their states (or empty), "CVNTARQPID" a process id
    // or 0.
    static bool wynComponentName(const QString& value);
    static bool selfUpdateStatus(const QString& value);
    static bool verify(const QString& value);
    static bool processId(long long value);

    // ---- "Settings" (CWYNSettingsData, CCVNToolsSettingsNS) -------------
    static const int StageRetryCountMin = 0;
    static const int StageRetryCountMax = 10;
    // The force options ("InstallationOptions"); a list naming "ALL" becomes "ALL".
    static bool installationOptions(QString& value, bool quiet);
    static bool optionalComponents(const QString& value, bool quiet);
    // "IgnoreWarnings", "SaveLogs", "TpmByPassFlag", "EnableNimoQueuedUpdates".
    static bool trueOrFalse(const QString& value, bool quiet);
    // "UriBaseline" (and "AdditionalBaseline"): "None", or an http or https
    // URI of an ".iso" made of the characters a URI may hold; a refusal
    // quotes the value with its user information masked.
    static bool uriBaseline(const QString& value, bool quiet);
    // A number from 0 to 10; no value at all reads as 0.
    static bool stageRetryCount(const QString& value, bool quiet);
    // An outcome member: refused without a message.
    static bool installOrStageOccurredViaMode(const QString& value);
    // Also "yes" and "no", rewritten to "True" and "False".
    static bool rebootAllowed(QString& value, bool quiet);

    // ---- "RebootOptions" (CWYNRebootOptions) ----------------------------
    static const int MaxRebootMessageLength = 256;
    static const int RebootDelayMin = 60;
    static const int RebootDelayMax = 3600;
    static bool rebootAction(const QString& value, bool quiet);
    // At most MaxRebootMessageLength characters, no control character.
    static bool rebootMessage(const QString& value, bool quiet);
    static bool rebootDelaySeconds(const QString& value, bool quiet);

    // The list tests behind installationOptions and optionalComponents,
    // without a message: every comma-separated piece one of the words.
    static bool isInstallationOptionsList(QString& value);
    static bool isOptionalComponentsList(const QString& value);

    // A value that holds a control character (a line break, a tab, ...):
    // no setting takes one, since the records, the controller's pages and
    // the configuration file keep a value on one line. plainText refuses it
    // with a message naming the member.
    static bool holdsControlCharacter(const QString& value);
    static bool plainText(const QString& member, const QString& value, bool quiet);
    // Only the characters a URI may hold (RFC 3986: letters, digits,
    // "-._~:/?#[]@!$&'()*+,;=" and "%" with two hexadecimal digits).
    static bool holdsOnlyUriCharacters(const QString& value);

    // One refusal: printed on the console unless quiet, logged as INFO.
    static void report(const QString& message, bool quiet);
};

#endif // SETTINGVALUERULES_H
