#ifndef SETTINGSMEMBERS_H
#define SETTINGSMEMBERS_H

#include "setparameterindex.h"

#include <QList>
#include <QString>
#include <QStringList>

class CHIntent;

// One member of a page the agent keeps as a record, as one row: its name, kind and initial value
// (the record's defaults, in the order of its file), whether a controller page's value is copied
// into the record, the -set parameter that sets it (key, index, value rule, the state it needs,
// the handler that writes it, whether the controller is sent it) and its entry in the exported
// configuration. Each page has one table, in file order (table()); everything else derives its
// list of members from it.
struct CSettingsMember
{
    enum Page
    {
        MainPage,          // "CVNWYN" (CWYNData): its defaults are the record's own
        SettingsPage,      // "Settings" (CWYNSettingsData)
        RebootOptionsPage, // the "RebootOptions" member of the settings page (CWYNRebootOptions)
    };
    enum Kind
    {
        Text,
        Truth,
        Whole,
        Child, // a nested object, merged field by field when copied in
        List,  // a list of objects, taken whole when copied in
    };
    // The state a -set of the member needs: each a check of the set command (the plain
    // members need none).
    enum Gate
    {
        Free,
        ModeChange,             // the mode's own table of changes
        NoOperationUnderWay,    // the staging folder
        NotStaging,             // said: "Failed to set <label>: <label> cannot be set in the <state> state"
        NotStagingQuiet,        // refused without a word
        NotStagingOrInstalling, // an outcome member: logged only
        BaselineChange,         // the baseline's own rules (queue, state, requestor)
        QueuedUpdatesChange,    // only under the administrator's control
        SelfUpdateEntry,        // the agent's own state: only while a self-update asks for it
    };
    // How a -set writes the member: a plain member by the generic handler of its kind, the others
    // by their own handler in the set command.
    enum Handler
    {
        NoHandler,
        TruthSaid,  // "true"/"false", replied "Set <member>: True|False"
        TruthQuiet, // "true"/"false" with no reply
        TextQuiet,  // the value as given, no reply (the row's note, when it has one, logged first)
        WholeQuiet, // a number, no reply
        PollingHandler,
        ModeHandler,
        FolderHandler,
        ForceHandler,
        OptionalHandler,
        RebootFieldHandler,
        BaselineHandler,
        StageRetryHandler,
        RequestorHandler,
        RebootAllowedHandler,
        QueuedUpdatesHandler,
        DirectDeployHandler,
    };
    // Where the exported configuration has the member.
    enum Export
    {
        NotExported,
        Shown,         // every export, with a console line named by the label
        InternalState, // only the agent's own backups, no console line
    };
    // When an export writes it, beyond its section.
    enum ExportWhen
    {
        Always,
        Masked,             // the value with its user information masked
        NotForService235,   // not when the service is a 2.3.5 one
        ForService26OrLater // only for a service of 2.6 or later (or 3 and later)
    };
    using Rule = bool (*)(QString& value, bool quiet);

    Page page = MainPage;
    const char* name = nullptr;
    Kind kind = Text;
    // The initial value, by kind (a main page row has none here).
    bool hasDefault = false;
    const char* text = "";
    int number = 0;
    CHIntent* (*makeChild)() = nullptr;
    // Copied in from a controller page; a Child row's note is logged when the record lacks it.
    bool copied = false;
    const char* missingNote = nullptr;
    // The -set parameter; no key, no parameter.
    const char* setKey = nullptr;
    int index = 0;
    bool user = false; // false: the agent's own state, taken only from its own backup
    Rule rule = nullptr;
    Gate gate = Free;
    Handler handler = NoHandler;
    const char* note = nullptr;
    bool sent = false; // sent to the controller whenever its page lacks the value set
    // The exported configuration's entry.
    const char* exportKey = nullptr;
    Export exportAs = NotExported;
    int exportOrder = 0;
    const char* label = nullptr;
    ExportWhen exportWhen = Always;

    // Builders of a row, for the tables.
    CSettingsMember initially(const char* value) const;
    CSettingsMember initially(bool value) const;
    CSettingsMember initially(int value) const;
    CSettingsMember initially(CHIntent* (*make)()) const;
    CSettingsMember initiallyEmpty() const; // a list
    CSettingsMember copiedIn(const char* missing = nullptr) const;
    CSettingsMember setBy(const char* key, int parameterIndex, Rule valueRule, Handler how,
                          Gate needs = Free) const;
    CSettingsMember internal() const;
    CSettingsMember noting(const char* line) const;
    CSettingsMember synced() const;
    CSettingsMember exported(const char* key, Export section, int order, const char* consoleLabel = nullptr,
                             ExportWhen when = Always) const;

    QString memberName() const { return QLatin1String(name); }
    // The unit the controller is sent: "Member", or "RebootOptions/Field".
    QString unit() const;
    // The member's initial value, added to a record.
    void addDefault(CHIntent& record) const;

    // One page's rows, in the order of its record's file.
    static const QList<CSettingsMember>& table(Page page);
    static QStringList fileOrder(Page page);
    static void addDefaults(CHIntent& record, Page page);
    // The row a set parameter's index names; null for none (the controller login's values).
    static const CSettingsMember* bySetIndex(int index);
    // Every row with a -set key, of every page.
    static QList<const CSettingsMember*> setParameters();
    // One export section's rows, in the order of the file.
    static QList<const CSettingsMember*> exportSection(Export section);
};

#endif // SETTINGSMEMBERS_H
