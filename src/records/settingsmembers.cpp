// The tables of the settings pages' members: one row per member, each page in its file's order.
#include "settingsmembers.h"

#include "hintent.h"
#include "settingvaluerules.h"
#include "wyninstallationoptions.h"
#include "wynoptionalcomponents.h"
#include "wynrebootoptions.h"
#include "wynschedule.h"

#include <algorithm>

namespace
{
using M = CSettingsMember;
using Idx = SetParameterIndex::Value;

// The value rules as the -set parameters call them (a rule may rewrite the value).
template <bool (*F)(const QString&, bool)> bool keeps(QString& value, bool quiet)
{
    // F is a template argument, so each instance is a plain function whose address fits Rule. F
    // takes the value by const reference and so leaves it as it is; the rules that may rewrite it
    // (stagingDirectory, installationOptions, rebootAllowed) stand in their rows without this
    // wrapper.
    return F(value, quiet);
}

// Fits a rule without a quiet flag to the Rule signature. The rule behind it reports nothing, so a
// refusal here gives only false, whatever the flag says.
bool outcomeMode(QString& value, bool)
{
    return CSettingValueRules::installOrStageOccurredViaMode(value);
}

// Starts a row with just its page, name and kind. What no builder adds keeps the header's initial
// values: no default, no -set key, gate Free, NotExported. A bare row such as ServiceState
// therefore only takes its place in the file order.
M row(M::Page page, const char* name, M::Kind kind)
{
    M member;
    member.page = page;
    member.name = name;
    member.kind = kind;
    return member;
}

// The order of the rows is what fileOrder() returns, so a new member goes where the file has it,
// not at the end. No row here calls initially(), and addDefaults() for this page adds nothing.
QList<M> mainTable()
{
    const M::Page p = M::MainPage;
    return {
        row(p, "ServiceState", M::Text),
        row(p, "ServiceVersion", M::Text),
        row(p, "Mode", M::Text)
            .setBy("MODE", Idx::Mode, keeps<CSettingValueRules::mode>, M::ModeHandler, M::ModeChange)
            .synced()
            .exported("MODE", M::Shown, 11, "Mode"),
        row(p, "PollingIntervalInMinutes", M::Whole)
            .setBy("POLLINGINTERVALINMINUTES", Idx::PollingIntervalInMinutes,
                   keeps<CSettingValueRules::pollingIntervalInMinutes>, M::PollingHandler)
            .synced()
            .exported("POLLINGINTERVALINMINUTES", M::Shown, 8, "PollingIntervalInMinutes"),
        row(p, "OperationRequestor", M::Text)
            .setBy("OPERATIONREQUESTOR", Idx::OperationRequestor, nullptr, M::RequestorHandler,
                   M::SelfUpdateEntry)
            .internal()
            .exported("OPERATIONREQUESTOR", M::InternalState, 4),
        row(p, "StagingDirectory", M::Text)
            .setBy("STAGINGDIRECTORY", Idx::StagingDirectory, CSettingValueRules::stagingDirectory,
                   M::FolderHandler, M::NoOperationUnderWay)
            .synced()
            .exported("STAGINGDIRECTORY", M::Shown, 5, "StagingDirectory", M::NotForService235),
        row(p, "IsSelfUpdate", M::Truth)
            .setBy("ISSELFUPDATE", Idx::IsSelfUpdate, nullptr, M::TruthQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("ISSELFUPDATE", M::InternalState, 1),
        row(p, "CVNTARQPID", M::Whole)
            .setBy("CVNTARQPID", Idx::CvnTarqPid, nullptr, M::WholeQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("CVNTARQPID", M::InternalState, 5),
        row(p, "LastBootUptime", M::Text),
        row(p, "LastOperationTime", M::Text),
        row(p, "Verify", M::Text)
            .setBy("VERIFY", Idx::Verify, nullptr, M::TextQuiet, M::SelfUpdateEntry)
            .internal()
            .noting("Setting autoVerify=%1")
            .exported("VERIFY", M::InternalState, 10),
        row(p, "SelfUpdateStatus", M::Text)
            .setBy("SELFUPDATESTATUS", Idx::SelfUpdateStatus, nullptr, M::TextQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("SELFUPDATESTATUS", M::InternalState, 3),
        row(p, "WYNCompName", M::Text)
            .setBy("WYNCOMPNAME", Idx::WynCompName, nullptr, M::TextQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("WYNCOMPNAME", M::InternalState, 2),
    };
}

// Each row here has an initial value, so addDefaults() adds the whole page in this order. The
// number given to exported() is a place within the export section and has nothing to do with the
// place of the row in this table.
QList<M> settingsTable()
{
    const M::Page p = M::SettingsPage;
    return {
        row(p, "AdditionalBaseline", M::Text).initially("None").copiedIn(),
        // The record keeps its own value when a page is copied in.
        row(p, "IgnoreWarnings", M::Truth)
            .initially(false)
            .setBy("IGNOREWARNINGS", Idx::IgnoreWarnings, keeps<CSettingValueRules::trueOrFalse>,
                   M::TruthSaid)
            .synced()
            .exported("IGNOREWARNINGS", M::Shown, 9, "IgnoreWarnings"),
        row(p, "InstallationOptions", M::Child)
            .initially([]() -> CHIntent* { return new CWYNInstallationOptions(); })
            .copiedIn("installOpts is null")
            .setBy("FORCE", Idx::Force, CSettingValueRules::installationOptions, M::ForceHandler,
                   M::NotStaging)
            .exported("FORCE", M::Shown, 1, "ForceOptions"),
        row(p, "MessageID", M::Text).initially("None").copiedIn(),
        row(p, "InstallOrStageOccurredViaMode", M::Text)
            .initially("None")
            .copiedIn()
            .setBy("INSTALLSTAGEOCCURREDMODE", Idx::InstallStageOccurredMode, outcomeMode, M::TextQuiet,
                   M::NotStagingOrInstalling)
            .noting("Setting occuredmode=%1")
            .exported("INSTALLSTAGEOCCURREDMODE", M::InternalState, 9),
        row(p, "OptionalComponents", M::Child)
            .initially([]() -> CHIntent* { return new CWYNOptionalComponents(); })
            .copiedIn("optionalCompsPtr is null")
            .setBy("OPTIONALCOMPONENTS", Idx::OptionalComponents,
                   keeps<CSettingValueRules::optionalComponents>, M::OptionalHandler, M::NotStaging)
            .exported("OPTIONALCOMPONENTS", M::Shown, 10, "OptionalComponents"),
        // Its fields are the rows of their own table.
        row(p, "RebootOptions", M::Child)
            .initially([]() -> CHIntent* { return new CWYNRebootOptions(); })
            .copiedIn("rebootPtr is null"),
        row(p, "RebootAllowed", M::Truth)
            .initially(false)
            .copiedIn()
            .setBy("REBOOTALLOWED", Idx::RebootAllowed, CSettingValueRules::rebootAllowed,
                   M::RebootAllowedHandler)
            .synced()
            .exported("REBOOTALLOWED", M::Shown, 14, "RebootAllowed"),
        row(p, "RequestStatus", M::Text)
            .initially("Idle")
            .copiedIn()
            .setBy("REQUESTSTATUS", Idx::RequestStatus, nullptr, M::TextQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("REQUESTSTATUS", M::InternalState, 6),
        row(p, "SaveLogs", M::Truth)
            .initially(true)
            .copiedIn()
            .setBy("SAVELOGS", Idx::SaveLogs, keeps<CSettingValueRules::trueOrFalse>, M::TruthSaid)
            .synced()
            .exported("SAVELOGS", M::Shown, 6, "SaveLogs"),
        row(p, "TpmByPassFlag", M::Truth)
            .initially(true)
            .copiedIn()
            .setBy("TPMBYPASSFLAG", Idx::TpmByPassFlag, keeps<CSettingValueRules::trueOrFalse>, M::TruthSaid)
            .synced()
            .exported("TPMBYPASSFLAG", M::Shown, 7, "TpmByPassFlag"),
        row(p, "Schedule", M::Child)
            .initially([]() -> CHIntent* { return new CWYNSchedule(); })
            .copiedIn("schedPtr is null"),
        row(p, "OperationMode", M::Text).initially("Online").copiedIn(),
        row(p, "UriBaseline", M::Text)
            .initially("None")
            .copiedIn()
            .setBy("BASELINEURI", Idx::BaselineUri, keeps<CSettingValueRules::uriBaseline>,
                   M::BaselineHandler, M::BaselineChange)
            .synced()
            .exported("BASELINEURI", M::InternalState, 8, nullptr, M::Masked),
        row(p, "StageRetryCount", M::Whole)
            .initially(2)
            .copiedIn()
            .setBy("STAGERETRYCOUNT", Idx::StageRetryCount, keeps<CSettingValueRules::stageRetryCount>,
                   M::StageRetryHandler, M::NotStagingQuiet)
            .synced()
            .exported("STAGERETRYCOUNT", M::Shown, 12, "StageRetryCount"),
        row(p, "StageRetryDelay", M::Whole).initially(600).copiedIn(),
        row(p, "UriBaselineVersion", M::Text)
            .initially("")
            .copiedIn()
            .setBy("BASELINEVERSION", Idx::BaselineVersion, nullptr, M::TextQuiet, M::SelfUpdateEntry)
            .internal()
            .exported("BASELINEVERSION", M::InternalState, 7),
        row(p, "InstallSet", M::List).initiallyEmpty().copiedIn(),
        // The record keeps its own messages when a page is copied in.
        row(p, "AdditionalMessageIDs", M::List).initiallyEmpty(),
        row(p, "DirectDeploy", M::Truth)
            .initially(false)
            .copiedIn()
            .setBy("DIRECTDEPLOY", Idx::DirectDeploy, nullptr, M::DirectDeployHandler)
            .internal()
            .exported("DirectDeploy", M::InternalState, 12),
        row(p, "EnableNimoQueuedUpdates", M::Truth)
            .initially(true)
            .copiedIn()
            .setBy("ENABLENIMOQUEUEDUPDATES", Idx::EnableNimoQueuedUpdates,
                   keeps<CSettingValueRules::trueOrFalse>, M::QueuedUpdatesHandler, M::QueuedUpdatesChange)
            .synced()
            .exported("ENABLENIMOQUEUEDUPDATES", M::Shown, 13, "EnableNimoQueuedUpdates"),
        row(p, "WaitTimeInSeconds", M::Whole).initially(0).copiedIn(),
        row(p, "UpdateSubOperationAllowed", M::Text)
            .initially("Ignore")
            .copiedIn()
            .setBy("UPDATESUBOPERATIONALLOWED", Idx::UpdateSubOperationAllowed, nullptr, M::TextQuiet)
            .internal()
            .noting("Setting updatesuboperationallowed = %1")
            .exported("UPDATESUBOPERATIONALLOWED", M::InternalState, 11, nullptr, M::ForService26OrLater),
    };
}

// These rows are a page of their own, so that -set and export find each field as they find any
// other member. Their export numbers 2, 4 and 3 fall between FORCE (1) on the settings page and
// STAGINGDIRECTORY (5) on the main page: the numbering of a section runs across all pages.
QList<M> rebootOptionsTable()
{
    const M::Page p = M::RebootOptionsPage;
    return {
        row(p, "Action", M::Text)
            .initially("IfNeeded")
            .setBy("ACTION", Idx::Action, keeps<CSettingValueRules::rebootAction>, M::RebootFieldHandler)
            .synced()
            .exported("ACTION", M::Shown, 2, "RebootAction"),
        row(p, "DelaySeconds", M::Whole)
            .initially(60)
            .setBy("REBOOTDELAY", Idx::RebootDelay, keeps<CSettingValueRules::rebootDelaySeconds>,
                   M::RebootFieldHandler)
            .synced()
            .exported("REBOOTDELAY", M::Shown, 4, "RebootDelay"),
        row(p, "RebootMessage", M::Text)
            .initially("Rebooting this server")
            .setBy("REBOOTMESSAGE", Idx::RebootMessage, keeps<CSettingValueRules::rebootMessage>,
                   M::RebootFieldHandler)
            .synced()
            .exported("REBOOTMESSAGE", M::Shown, 3, "RebootMessage"),
    };
}

// The pages that bySetIndex(), setParameters() and exportSection() walk, in this order. A page
// with a table but no entry here could still be read through table(), yet none of its rows would
// be found as a -set parameter or in an export section.
const M::Page kPages[] = {M::MainPage, M::SettingsPage, M::RebootOptionsPage};
} // namespace

namespace
{
// A copy of a row with a change made: each builder below is one such change.
template <typename Change> CSettingsMember with(const CSettingsMember& row, Change change)
{
    // The change is made on the copy, so the row a builder is called on stays as it was. That lets
    // the builders be const and be chained on temporaries in the tables. The change runs before
    // this returns, which is why the builders' lambdas may capture their parameters by reference.
    CSettingsMember member = row;
    change(member);
    return member;
}
} // namespace

// Keeps the pointer, not the characters, so the text must live as long as the tables do; the
// tables pass string literals.
CSettingsMember CSettingsMember::initially(const char* value) const
{
    return with(*this,
                [&](M& m)
                {
                    m.hasDefault = true;
                    m.text = value;
                });
}

// A truth value shares the number field with whole numbers, as 1 or 0, and addDefault() turns it
// back with "number != 0". The kind of the row, not the overload used here, decides how the number
// is read later.
CSettingsMember CSettingsMember::initially(bool value) const
{
    return with(*this,
                [&](M& m)
                {
                    m.hasDefault = true;
                    m.number = value ? 1 : 0;
                });
}

// A literal 0, as for WaitTimeInSeconds, picks this overload: int is its exact type, while bool
// and the pointers would need a conversion. hasDefault is what tells such a 0 from a row with no
// initial value.
CSettingsMember CSettingsMember::initially(int value) const
{
    return with(*this,
                [&](M& m)
                {
                    m.hasDefault = true;
                    m.number = value;
                });
}

// Keeps the function, not an object, so that each addDefault() makes a new child and no two
// records share one. The lambdas in the tables need their "-> CHIntent*": without it they would
// return the derived type, no longer fit this parameter, and convert to bool instead, picking that
// overload.
CSettingsMember CSettingsMember::initially(CHIntent* (*make)()) const
{
    return with(*this,
                [&](M& m)
                {
                    m.hasDefault = true;
                    m.makeChild = make;
                });
}

// The flag is enough: for a List row addDefault() makes the empty list itself and reads neither
// text nor number.
CSettingsMember CSettingsMember::initiallyEmpty() const
{
    return with(*this, [](M& m) { m.hasDefault = true; });
}

// The note is optional and stays null for plain members; the tables give one to the Child rows.
CSettingsMember CSettingsMember::copiedIn(const char* missing) const
{
    return with(*this,
                [&](M& m)
                {
                    m.copied = true;
                    m.missingNote = missing;
                });
}

// The key is what makes a row a -set parameter: the lookups below test setKey, not the index. This
// also marks the parameter as one a user may set, so internal() has to come after it in a chain;
// called before, its mark would be overwritten here.
CSettingsMember CSettingsMember::setBy(const char* key, int parameterIndex, Rule valueRule, Handler how,
                                       Gate needs) const
{
    return with(*this,
                [&](M& m)
                {
                    m.setKey = key;
                    m.index = parameterIndex;
                    m.user = true;
                    m.rule = valueRule;
                    m.handler = how;
                    m.gate = needs;
                });
}

// Takes back the user mark that setBy() sets, and changes nothing else: the row keeps its key,
// rule, gate and handler and is still found by bySetIndex().
CSettingsMember CSettingsMember::internal() const
{
    return with(*this, [](M& m) { m.user = false; });
}

CSettingsMember CSettingsMember::noting(const char* line) const
{
    return with(*this, [&](M& m) { m.note = line; });
}

CSettingsMember CSettingsMember::synced() const
{
    return with(*this, [](M& m) { m.sent = true; });
}

// The order counts within one section only: FORCE and ISSELFUPDATE both have 1, the first among
// the Shown rows, the second among the InternalState ones. The key is kept apart from the -set key
// and may be spelled differently, as "DirectDeploy" is beside "DIRECTDEPLOY".
CSettingsMember CSettingsMember::exported(const char* key, Export section, int order,
                                          const char* consoleLabel, ExportWhen when) const
{
    return with(*this,
                [&](M& m)
                {
                    m.exportKey = key;
                    m.exportAs = section;
                    m.exportOrder = order;
                    m.label = consoleLabel;
                    m.exportWhen = when;
                });
}

// Only the reboot options get a prefix, so DelaySeconds gives "RebootOptions/DelaySeconds" and
// Mode gives "Mode".
QString CSettingsMember::unit() const
{
    return page == RebootOptionsPage ? QStringLiteral("RebootOptions/") + memberName() : memberName();
}

// To be called only on a row with hasDefault set, as addDefaults() does. A Child row without it
// has a null makeChild, and the call through it below would crash.
void CSettingsMember::addDefault(CHIntent& record) const
{
    const QString member = memberName();
    // Each kind reads its own field: text, number or makeChild. A new Kind needs a case here, or
    // its members would be left out of the record without a word.
    switch (kind)
    {
    case Text:
        record.amm(member, QString::fromLatin1(text));
        break;
    case Truth:
        record.amm(member, number != 0);
        break;
    case Whole:
        record.amm(member, number);
        break;
    case Child:
        // makeChild() hands over a bare new object; the shared pointer takes ownership of it at
        // once, so nothing here has to delete it.
        record.amm(member, QSharedPointer<CHIntent>(makeChild()), true);
        break;
    case List:
        record.amm(member, QList<QSharedPointer<CHIntent>>(), true);
        break;
    }
}

// The lists are const and live until the program ends, so the address of a row stays valid. The
// pointers that bySetIndex(), setParameters() and exportSection() give out rest on this; a table
// returned by value would leave them dangling.
const QList<CSettingsMember>& CSettingsMember::table(Page page)
{
    // Built on first use: the records' own static registrations read them.
    static const QList<CSettingsMember> main = mainTable();
    // All three tables are built by the first call, whichever page it asks for.
    static const QList<CSettingsMember> settings = settingsTable();
    static const QList<CSettingsMember> reboot = rebootOptionsTable();
    // The reboot options leave the switch and reach the last return, so that the function returns
    // a table on every path.
    switch (page)
    {
    case MainPage:
        return main;
    case SettingsPage:
        return settings;
    case RebootOptionsPage:
        break;
    }
    return reboot;
}

// Lists every row of the page, also those with no initial value, no parameter and no export entry.
QStringList CSettingsMember::fileOrder(Page page)
{
    QStringList names;
    for (const CSettingsMember& member : table(page))
        names << member.memberName();
    return names;
}

// Goes through the rows in table order, so the members are added to the record in the order of its
// file. The test of hasDefault guards addDefault() as well as skipping the rows that have nothing
// to add.
void CSettingsMember::addDefaults(CHIntent& record, Page page)
{
    for (const CSettingsMember& member : table(page))
        if (member.hasDefault)
            member.addDefault(record);
}

// For 27 this gives the DirectDeploy row. For 25, 26 and 28, the login's values, no row exists and
// the answer is null, so a caller must test it before use. The first match ends the search, so an
// index may be used by one row only.
const CSettingsMember* CSettingsMember::bySetIndex(int index)
{
    // The key is tested as well as the index because rows without a parameter keep index 0.
    // Without that test an index of 0 would give ServiceState, the first row of the main page.
    for (const Page page : kPages)
        for (const CSettingsMember& member : table(page))
            if (member.setKey != nullptr && member.index == index)
                return &member;
    return nullptr;
}

// The rows come page by page in table order, not by index: Mode (2) stands before
// PollingIntervalInMinutes (1). The pointers lead into the tables and are not the caller's to
// delete.
QList<const CSettingsMember*> CSettingsMember::setParameters()
{
    QList<const CSettingsMember*> rows;
    for (const Page page : kPages)
        for (const CSettingsMember& member : table(page))
            if (member.setKey != nullptr)
                rows << &member;
    return rows;
}

// Picks by section alone. A row's exportWhen is not looked at, so conditions such as
// NotForService235 or Masked are left to whoever writes the rows out.
QList<const CSettingsMember*> CSettingsMember::exportSection(Export section)
{
    QList<const CSettingsMember*> rows;
    for (const Page page : kPages)
        for (const CSettingsMember& member : table(page))
            if (member.exportAs == section)
                rows << &member;
    // The rows were gathered page by page, so the Shown ones start as Mode (11),
    // PollingIntervalInMinutes (8), StagingDirectory (5). Sorting by exportOrder puts
    // InstallationOptions (1), Action (2) and RebootMessage (3) first. Only the pointers move, the
    // tables stay in file order, and rows with equal numbers would keep the order they were
    // gathered in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CSettingsMember* a, const CSettingsMember* b)
                     { return a->exportOrder < b->exportOrder; });
    return rows;
}
