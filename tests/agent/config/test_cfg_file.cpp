// The configuration file: the export's layout byte for byte, the reading
// rules of the imports, and a round trip of every entry through the export,
// the import and the set command.

#include "test_cfg_util.h"

#include "exportconfigcommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromxpkcommandexecutor.h"
#include "setcommandexecutor.h"

#include <QFileInfo>

using cfg::plainParameter;

namespace
{
// A file that cannot be opened gives an empty string, just like an empty file. Checks that some
// text is absent would then pass, so the tests first assert that the export returned 0.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct Entry
{
    QString name;
    QString value;
};

// Order and repeats are kept, so that a name given twice shows up as two entries.
QList<Entry> entriesOf(const QList<QSharedPointer<CHIntent>>& parameters)
{
    QList<Entry> entries;
    bool ok = false;
    for (const auto& parameter : parameters)
        entries.append({parameter->gs(QStringLiteral("parameter_name"), ok),
                        parameter->gs(QStringLiteral("parameter_value"), ok)});
    return entries;
}

// Several values differ from what a plain start gives, such as Action, which is IfNeeded by
// default, so a restored entry can be told from a default. In the export the two true installation
// options become DOWNGRADE,SOFTWARE, the true components become TLX,WBEM, and the user and
// password in the baseline address are masked.
const QByteArray kSettings =
    "{\"InstallationOptions\":{\"Downgrade\":true,\"Rewrite\":false,\"FirmwareOnly\":false,\"SoftwareOnly\":"
    "true},"
    "\"OptionalComponents\":{\"TLX\":true,\"SNMP\":false,\"WBEM\":true},\"RebootOptions\":{\"Action\":"
    "\"Always\","
    "\"DelaySeconds\":300,\"RebootMessage\":\"Back soon\"},\"SaveLogs\":false,\"TpmByPassFlag\":false,"
    "\"StageRetryCount\":4,\"EnableNimoQueuedUpdates\":false,\"RebootAllowed\":true,"
    "\"UriBaseline\":\"https://u:pw@repo.example/"
    "b.iso\",\"RequestStatus\":\"Installing\",\"UriBaselineVersion\":"
    "\"3.1\",\"InstallOrStageOccurredViaMode\":\"StagedInAutoMode\",\"UpdateSubOperationAllowed\":\"Stage\","
    "\"DirectDeploy\":true}";
// The interval of 42 stands apart from the default of 5, which lets the import tests see that the
// file's value was taken.
const QByteArray kMain =
    "{\"IsSelfUpdate\":true,\"PollingIntervalInMinutes\":42,\"Verify\":\"noAutoVerify\","
    "\"WYNCompName\":\"cvnwyn.rpm\",\"SelfUpdateStatus\":\"InProgress\",\"CVNTARQPID\":77}";
} // namespace

TEST(CfgReader, ReadingRules)
{
    QHash<QString, int> user;
    QHash<QString, int> internal;
    CCommand::initSetCommandParamHash(user, internal);
    struct Case
    {
        // The expected entries show the normalised form: names are trimmed and put in upper case,
        // "yes" becomes "True", and "rewrite,ALL" shrinks to "ALL". A header with no value before
        // the next header or the end is dropped without an error. A value before the first header,
        // a second value under one header, an unknown name or a value out of range fails the whole
        // text.
        const char* text;
        bool read;
        QList<Entry> entries;
    } cases[] = {
        {"[<MODE>]\nAutoStage\n", true, {{"MODE", "AutoStage"}}},
        {"  [< mode >]  \n AutoStage \n", true, {{"MODE", "AutoStage"}}},
        {"[<DirectDeploy>]\r\ntrue\r\n[<FORCE>]\r\nrewrite,ALL\r\n",
         true,
         {{"DIRECTDEPLOY", "true"}, {"FORCE", "ALL"}}},
        {"[<REBOOTALLOWED>]\nyes\n", true, {{"REBOOTALLOWED", "True"}}},
        {"[<REBOOTMESSAGE>]\n\n[<MODE>]\nOnDemand\n", true, {{"MODE", "OnDemand"}}},
        {"[<REBOOTMESSAGE>]\n# not a value\n[<MODE>]\nOnDemand\n[<ACTION>]\n", true, {{"MODE", "OnDemand"}}},
        {"# a comment\n// another\n\n", true, {}},
        {"[<MODE>]\nAutoStage\n[<MODE>]\nOnDemand\n", true, {{"MODE", "AutoStage"}, {"MODE", "OnDemand"}}},
        {"[<   >]\nx\n", false, {}},
        {"AutoStage\n[<MODE>]\nAutoStage\n", false, {}},
        {"[<MODE>]\nAutoStage\nOnDemand\n", false, {}},
        {"[<MODE>]\nAutoStage\n[<BOGUS>]\nx\n", false, {}},
        {"[<POLLINGINTERVALINMINUTES>]\n0\n", false, {}},
        {"[<STAGINGDIRECTORY>]\n/etc\n", false, {}},
        {"[<BASELINEURI>]\nftp://h/b.iso\n", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A fresh list per case keeps entries of an earlier text out of the comparison.
        QList<QSharedPointer<CHIntent>> parameters;
        EXPECT_EQ(CImportConfigCommandExecutor::parseConfigText(QString::fromUtf8(c.text), user, internal,
                                                                true, parameters),
                  c.read);
        // For a refused text the list is not looked at; callers should not rely on what it holds
        // then.
        if (!c.read)
            continue;
        const QList<Entry> got = entriesOf(parameters);
        // This has to be an ASSERT: the loop below indexes both lists by the same number, and a
        // shorter expected list would be read past its end.
        ASSERT_EQ(got.size(), c.entries.size());
        for (int i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(got[i].name, c.entries[i].name);
            EXPECT_EQ(got[i].value, c.entries[i].value);
        }
    }
}

TEST(CfgReader, FaultLines)
{
    QHash<QString, int> user;
    QHash<QString, int> internal;
    CCommand::initSetCommandParamHash(user, internal);
    QTemporaryDir folder;
    // The log file lies in the temporary folder, so the folder is declared first and is removed
    // after the capture has ended.
    CLogCapture log(folder.filePath("run.log"));
    const struct
    {
        // A value with no header before it is reported with the same line as a second value under
        // one header. Names are logged in upper case, whatever the file used.
        const char* text;
        const char* line;
    } cases[] = {{"[<>]\nx\n", "Parameter name is an empty string; config file incorrect"},
                 {"x\n", "Parameter followed by multiple values"},
                 {"[<nosuch>]\nx\n", "Parameter name NOSUCH is invalid"},
                 {"[<REBOOTDELAY>]\n5\n", "Parameter value 5 for parameter REBOOTDELAY is invalid"}};
    for (const auto& c : cases)
    {
        QList<QSharedPointer<CHIntent>> parameters;
        EXPECT_FALSE(CImportConfigCommandExecutor::parseConfigText(QString::fromUtf8(c.text), user, internal,
                                                                   true, parameters));
        EXPECT_TRUE(log.has(QLatin1String(c.line))) << c.line;
    }
}

class CfgFile : public ConfigTest
{
protected:
    // The executor's result is passed on: 0 when the file was written, 1 when it could not be
    // created. The tests use the two flags together, both true for the agent's backup and both
    // false for an administrator's export.
    int exportTo(const QString& path, bool internalUse, bool includeInternalState)
    {
        CExportConfigCommandExecutor executor(false, true, internalUse, *facade,
                                              {plainParameter(QStringLiteral("FILENAME"), path)},
                                              includeInternalState);
        return executor.execute();
    }
};

TEST_F(CfgFile, ExportLayoutByteForByte)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("autostage"), kSettings, kMain);
    // The inventory file is looked for in this staging folder further down, so the folder has to
    // exist before the export.
    ASSERT_TRUE(QDir().mkpath("/tmp/wyn/stagingdirectory"));
    ASSERT_EQ(exportTo("/var/tmp/full.dat", true, true), 0);
    // The comparison fixes the order of the entries and the case of their names as well as the
    // values; DirectDeploy is the one name not in upper case. Any change to the layout has to be
    // made here too.
    EXPECT_EQ(
        readAll("/var/tmp/full.dat").toStdString(),
        "[<ISSELFUPDATE>]\ntrue\n[<WYNCOMPNAME>]\ncvnwyn.rpm\n[<SELFUPDATESTATUS>]\nInProgress\n"
        "[<OPERATIONREQUESTOR>]\nOS Administrator\n[<CVNTARQPID>]\n77\n[<REQUESTSTATUS>]\nInstalling\n"
        "[<BASELINEVERSION>]\n3.1\n[<BASELINEURI>]\nhttps://<********>repo.example/b.iso\n"
        "[<INSTALLSTAGEOCCURREDMODE>]\nStagedInAutoMode\n[<VERIFY>]\nnoAutoVerify\n"
        "[<UPDATESUBOPERATIONALLOWED>]\nStage\n[<DirectDeploy>]\ntrue\n[<FORCE>]\nDOWNGRADE,SOFTWARE\n"
        "[<ACTION>]\nAlways\n[<REBOOTMESSAGE>]\nBack soon\n[<REBOOTDELAY>]\n300\n"
        "[<STAGINGDIRECTORY>]\n/tmp/wyn/stagingdirectory\n[<SAVELOGS>]\nfalse\n[<TPMBYPASSFLAG>]\nfalse\n"
        "[<POLLINGINTERVALINMINUTES>]\n42\n[<IGNOREWARNINGS>]\nfalse\n[<OPTIONALCOMPONENTS>]\nTLX,WBEM\n"
        "[<MODE>]\nautostage\n[<STAGERETRYCOUNT>]\n4\n[<ENABLENIMOQUEUEDUPDATES>]\nfalse\n"
        "[<REBOOTALLOWED>]\ntrue\n");
    // The backup with the internal state also carries the inventory.
    EXPECT_TRUE(QFileInfo::exists("/tmp/wyn/stagingdirectory/ExportedSystemInventoryData.json"));

    // The administrator's export outside a self-update: entries 13 to 26 only,
    // with the console summary.
    start(QStringLiteral("ondemand"));
    // With both flags off the file begins at FORCE, and the values are the defaults, since start()
    // was called without settings.
    ASSERT_EQ(exportTo("/var/tmp/plain.dat", false, false), 0);
    const QString plain = readAll("/var/tmp/plain.dat");
    EXPECT_TRUE(plain.startsWith("[<FORCE>]\nNone\n[<ACTION>]\nIfNeeded\n")) << plain.toStdString();
    EXPECT_FALSE(plain.contains("ISSELFUPDATE"));
    // The summary has two columns of 50 characters. The name has 24, so 26 dots follow it; the
    // value 5 has one, so 49 spaces follow it.
    EXPECT_TRUE(
        log().has(QStringLiteral("PollingIntervalInMinutes") + QString(26, '.') + ":  5" + QString(49, ' ')));
    EXPECT_TRUE(log().has("Exported to /var/tmp/plain.dat successfully"));

    // A folder that does not exist: the file cannot be created.
    EXPECT_EQ(exportTo("/var/tmp/missing/x.dat", false, false), 1);
    EXPECT_TRUE(log().has("Failed to export: Unable to create /var/tmp/missing/x.dat file"));
}

TEST_F(CfgFile, ServiceVersionDecidesTwoEntries)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        const char* version;
        bool updateSubOperation;
        bool staging;
    } cases[] = {{"2.7.1.0", true, true},
                 {"2.5.0.0", false, true},
                 {"3.0.0.0", true, true},
                 {"2.3.5.1", false, false},
                 {"12.3.5.0", true, false}};
    for (const auto& c : cases)
    {
        // The version belongs to the main record, the third argument; the settings stay empty so
        // that nothing else varies between the cases.
        start(QStringLiteral("ondemand"), "{}",
              QStringLiteral("{\"ServiceVersion\":\"%1\"}").arg(QLatin1String(c.version)).toUtf8());
        ASSERT_EQ(exportTo("/var/tmp/v.dat", true, true), 0);
        const QString text = readAll("/var/tmp/v.dat");
        EXPECT_EQ(text.contains("[<UPDATESUBOPERATIONALLOWED>]"), c.updateSubOperation) << c.version;
        EXPECT_EQ(text.contains("[<STAGINGDIRECTORY>]"), c.staging) << c.version;
    }
}

TEST_F(CfgFile, RoundTripOfEveryEntry)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("autostage"), kSettings, kMain);
    ASSERT_EQ(exportTo("/var/tmp/round.dat", true, true), 0);
    // Both snapshots are taken before the next start(), which replaces the stored records with
    // defaults.
    const QJsonObject mainBefore = mainStored();
    const QJsonObject settingsBefore = settingsStored();

    // Back to the defaults, with the real baseline still stored; the file is
    // restored as the agent's own backup.
    start(QStringLiteral("ondemand"), "{\"UriBaseline\":\"https://u:pw@repo.example/b.iso\"}");
    // One probe fills all three executor places of the set command, so its counter is the sum of
    // the runs from all of them.
    QSharedPointer<CProbeExecutor> probe(new CProbeExecutor(*facade));
    // The set command and the import each get one more true at the end than in the administrator's
    // test below. Those arguments mark the file as the agent's own backup and let the internal
    // entries through.
    QSharedPointer<CCommandExecutor> setExecutor(new CSetCommandExecutor(
        false, true, *facade, {}, probe, probe, probe, QStringLiteral("/opt/wyn/bin/wyn"), true, true));
    CImportConfigCommandExecutor import(false, true, *facade,
                                        {plainParameter(QStringLiteral("FILENAME"), "/var/tmp/round.dat")},
                                        setExecutor, false, false, true);
    EXPECT_EQ(import.execute(), 0);
    EXPECT_EQ(probe->runs, 2); // the mode change registers; the backup is written

    const QJsonObject main = mainStored();
    for (const char* member :
         {"IsSelfUpdate", "PollingIntervalInMinutes", "Verify", "WYNCompName", "SelfUpdateStatus",
          "CVNTARQPID", "Mode", "StagingDirectory", "OperationRequestor"})
        EXPECT_EQ(main.value(member), mainBefore.value(member)) << member;
    const QJsonObject settings = settingsStored();
    for (const char* member :
         {"InstallationOptions", "OptionalComponents", "RebootOptions", "SaveLogs", "TpmByPassFlag",
          "IgnoreWarnings", "StageRetryCount", "EnableNimoQueuedUpdates", "RebootAllowed", "UriBaseline",
          "RequestStatus", "UriBaselineVersion", "InstallOrStageOccurredViaMode", "UpdateSubOperationAllowed",
          "DirectDeploy"})
        EXPECT_EQ(settings.value(member), settingsBefore.value(member)) << member;
    // The masked baseline in the file never replaced the real one.
    EXPECT_EQ(settings.value("UriBaseline").toString(), "https://u:pw@repo.example/b.iso");
}

TEST_F(CfgFile, AnAdministratorsFileSetsNoInternalState)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("autostage"), kSettings, kMain);
    ASSERT_EQ(exportTo("/var/tmp/round.dat", true, true), 0);
    start(QStringLiteral("ondemand"));
    // Unlike in the round trip, the snapshots are taken after the second start(): they hold the
    // state that the import must leave alone, not the state that was exported.
    const QJsonObject mainBefore = mainStored();
    const QJsonObject settingsBefore = settingsStored();
    QSharedPointer<CProbeExecutor> probe(new CProbeExecutor(*facade));
    QSharedPointer<CCommandExecutor> setExecutor(new CSetCommandExecutor(
        false, true, *facade, {}, probe, probe, probe, QStringLiteral("/opt/wyn/bin/wyn"), true));
    CImportConfigCommandExecutor import(false, true, *facade,
                                        {plainParameter(QStringLiteral("FILENAME"), "/var/tmp/round.dat")},
                                        setExecutor, false, false);
    // Leaving out internal entries does not make the import fail; the rest of the file is applied
    // and the result is still 0.
    EXPECT_EQ(import.execute(), 0);
    // The public settings are taken, the internal entries are named and left out.
    EXPECT_EQ(mainStored().value("PollingIntervalInMinutes"), 42);
    for (const char* member :
         {"IsSelfUpdate", "WYNCompName", "SelfUpdateStatus", "CVNTARQPID", "Verify", "OperationRequestor"})
        EXPECT_EQ(mainStored().value(member), mainBefore.value(member)) << member;
    for (const char* member :
         {"RequestStatus", "UriBaselineVersion", "UpdateSubOperationAllowed", "DirectDeploy"})
        EXPECT_EQ(settingsStored().value(member), settingsBefore.value(member)) << member;
    // These are the names as the file's entries carry them, upper-cased by the reader, so
    // DirectDeploy is logged as DIRECTDEPLOY.
    for (const char* name :
         {"ISSELFUPDATE", "WYNCOMPNAME", "SELFUPDATESTATUS", "REQUESTSTATUS", "DIRECTDEPLOY"})
        EXPECT_TRUE(
            log().has(QStringLiteral("Config file entry %1 is the agent's own state and is not imported")
                          .arg(QLatin1String(name))))
            << name;
}

// The pages and the set command refuse a line break, so only a record an
// older version wrote still holds one.
TEST_F(CfgFile, LineBreakInAValueIsLeftOutAndNamed)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"),
          "{\"RebootOptions\":{\"Action\":\"Never\",\"DelaySeconds\":90,\"RebootMessage\":\"one line\"}}");
    const QString record = QStringLiteral("/etc/config/wyn/CWYNSettingsData.json");
    QString stored = readAll(record);
    // Without this check a change in how the record is written would make the replacement below do
    // nothing, and the test would go on with a plain one-line message.
    ASSERT_TRUE(stored.contains("\"one line\""));
    // The doubled backslash puts the two characters \n into the file, which is the JSON escape.
    // The record stays valid JSON, and the line break appears when it is parsed.
    stored.replace("\"one line\"", "\"two\\nlines\"");
    {
        // The inner block closes the file, so the whole text is on disk before the export reads
        // it. There is no new start(), as that would replace the edited record.
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(stored.toUtf8()), stored.toUtf8().size());
    }
    ASSERT_EQ(exportTo("/var/tmp/lb.dat", false, false), 0);
    const QString text = readAll("/var/tmp/lb.dat");
    // The entry is left out together with its header, and its neighbour is still exported.
    EXPECT_FALSE(text.contains("REBOOTMESSAGE"));
    EXPECT_TRUE(text.contains("[<REBOOTDELAY>]\n90\n"));
    EXPECT_TRUE(log().has("The value of REBOOTMESSAGE holds a line break and is not exported"));
    // The file reads back whole.
    QHash<QString, int> user;
    QHash<QString, int> internal;
    CCommand::initSetCommandParamHash(user, internal);
    QList<QSharedPointer<CHIntent>> parameters;
    // Had the value been written, "lines" would stand as a second value under REBOOTMESSAGE, and
    // the reader refuses a whole file for that.
    EXPECT_TRUE(
        CImportConfigCommandExecutor::readConfigFile("/var/tmp/lb.dat", user, internal, true, parameters));
}

TEST_F(CfgFile, ImportStateRuleAndMissingFile)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        // Staging and Installing block the import and Pending does not; a self-update lifts the
        // block for Installing. The last two rows show that the stored mode decides, in lower
        // case: "offline" allows the import during Staging, while "Offline" does not, even with
        // the executor's own offline flag set.
        const char* settings;
        bool selfUpdate;
        bool offline;
        bool allowed;
    } cases[] = {{"{\"RequestStatus\":\"Staging\"}", false, false, false},
                 {"{\"RequestStatus\":\"Pending\"}", false, false, true},
                 {"{\"RequestStatus\":\"Installing\"}", false, false, false},
                 {"{\"RequestStatus\":\"Installing\"}", true, false, true},
                 {"{\"RequestStatus\":\"Staging\",\"OperationMode\":\"offline\"}", false, false, true},
                 {"{\"RequestStatus\":\"Staging\",\"OperationMode\":\"Offline\"}", false, true, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.settings);
        start(QStringLiteral("ondemand"), c.settings, c.selfUpdate ? "{\"IsSelfUpdate\":true}" : "{}");
        // The probe takes the place of the set command. This loop only asks whether the import is
        // allowed, so the file it names need not exist.
        QSharedPointer<CProbeExecutor> setProbe(new CProbeExecutor(*facade));
        CImportConfigCommandExecutor import(false, true, *facade,
                                            {plainParameter(QStringLiteral("FILENAME"), "/var/tmp/none.dat")},
                                            setProbe, false, c.offline);
        EXPECT_EQ(import.isCommandAllowed(), c.allowed);
    }
    start(QStringLiteral("ondemand"));
    QSharedPointer<CProbeExecutor> setProbe(new CProbeExecutor(*facade));
    CImportConfigCommandExecutor import(false, true, *facade,
                                        {plainParameter(QStringLiteral("FILENAME"), "/var/tmp/none.dat")},
                                        setProbe, true, false);
    // The missing file makes the result 1 and the set command is not run, yet the inventory step
    // below still takes place.
    EXPECT_EQ(import.execute(), 1);
    EXPECT_EQ(setProbe->runs, 0);
    EXPECT_TRUE(log().has("Config file /var/tmp/none.dat does not exist in XPK"));
    // Everything was asked for: the inventory restore is tried all the same.
    EXPECT_TRUE(log().has("Importing system inventory content"));
}

TEST(CfgBundle, ConfigurationFileInTheBundle)
{
    QTemporaryDir root;
    auto make = [&](const QString& relative) { return QDir().mkpath(root.filePath(relative)); };
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    auto touch = [&](const QString& relative) { QFile(root.filePath(relative)).open(QIODevice::WriteOnly); };
    // Both layouts: "packages" wins; a file named like the folder is no folder.
    ASSERT_TRUE(make("a/packages/CVNWYN-1.0.1-7.linux.x86_64_conf"));
    ASSERT_TRUE(make("a/cvn/swpackages/cvnwyn-1.0.1-8.linux.x86_64_conf"));
    ASSERT_TRUE(make("b/cvn/swpackages/cvnwyn-1.0.1-9.linux.x86_64_conf"));
    ASSERT_TRUE(make("c/packages"));
    touch("c/packages/cvnwyn-1.0.1-1.linux.x86_64_conf");
    const struct
    {
        // The order of the mounts decides first and the layout second. In "a" the folder under
        // packages wins although the other has the higher release, 8 against 7. A mount that does
        // not exist is skipped, so the third case ends in "b". The folder name matches in either
        // case of letters. No wyn_cfg.dat is created here: the path is returned whether or not the
        // file exists.
        QStringList mounts;
        QString file;
    } cases[] = {
        {{root.filePath("a")}, root.filePath("a/packages/CVNWYN-1.0.1-7.linux.x86_64_conf/wyn_cfg.dat")},
        {{root.filePath("b")},
         root.filePath("b/cvn/swpackages/cvnwyn-1.0.1-9.linux.x86_64_conf/wyn_cfg.dat")},
        {{root.filePath("none"), root.filePath("b"), root.filePath("a")},
         root.filePath("b/cvn/swpackages/cvnwyn-1.0.1-9.linux.x86_64_conf/wyn_cfg.dat")},
        {{root.filePath("c")}, QString()},
        {{}, QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CImportConfigFromXPKCommandExecutor::findConfigFile(c.mounts), c.file)
            << c.mounts.join(' ').toStdString();
}

TEST_F(CfgFile, BundleImportOnlyDuringASelfUpdateInstall)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        // The import needs both conditions, a self-update and the status Installing in any case of
        // letters. InstalledPendingReboot shows that a status which merely begins alike is not
        // enough.
        const char* state;
        bool selfUpdate;
        bool allowed;
    } cases[] = {{"Installing", false, false},
                 {"installing", true, true},
                 {"InstalledPendingReboot", true, false},
                 {"Idle", true, false}};
    for (const auto& c : cases)
    {
        start(QStringLiteral("ondemand"), QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(c.state).toUtf8(),
              c.selfUpdate ? "{\"IsSelfUpdate\":true}" : "{}");
        QSharedPointer<CProbeExecutor> setProbe(new CProbeExecutor(*facade));
        CImportConfigFromXPKCommandExecutor import(false, true, *facade, *adapter, *dataInterface, {},
                                                   setProbe);
        EXPECT_EQ(import.isCommandAllowed(), c.allowed) << c.state;
        // Only the refused cases are executed: execute() checks the state again by itself and
        // returns 1. In the allowed case it would go on to look for a bundle, which this test does
        // not provide.
        if (!c.allowed)
        {
            EXPECT_EQ(import.execute(), 1);
        }
    }
    EXPECT_TRUE(log().has("Current deploy status is Idle. ImportConfig command is not allowed"));
}
