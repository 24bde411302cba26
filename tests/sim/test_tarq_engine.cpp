// The stand-in deployment engine run as the agent runs it, inside a test host: its banner, the
// encrypted input file, the dry runs, deploy and verify against the host's installed components,
// the reports, the execution details over time, the fault switches, log gathering and the service.

#include "global.h"
#include "test_tarq_support.h"
#include "testhost.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace tarqsim;

namespace
{

// Everything the engine is given or writes beside itself goes through this one folder, which
// stageBundle() replaces as a whole.
const QString kStage = QStringLiteral("/var/tmp/wynstage");
// 32 hexadecimal digits, the length the engine insists on. The key reaches it as a line on
// standard input, while the encrypted file is named on the command line.
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff");

// Texts of the elements at a path below the root ("a/b/c"), in document order; ok false when the
// document is not well-formed.
QStringList xmlTexts(const QByteArray& xml, const QString& path, bool* ok = nullptr)
{
    QXmlStreamReader r(xml);
    // `stack` holds the names of the open elements, root first, and `text` what has been read
    // since the last tag.
    QStringList stack;
    QStringList out;
    QString text;
    while (!r.atEnd())
    {
        r.readNext();
        if (r.isStartElement())
        {
            stack << r.name().toString();
            // Clearing at each start and end tag keeps the text of a child from leaking into its
            // parent.
            text.clear();
        }
        else if (r.isCharacters())
            text += r.text();
        else if (r.isEndElement())
        {
            // mid(1) drops the root, so root, noderesults, node, name is compared as
            // "noderesults/node/name". An empty element still adds an empty string, which keeps
            // the lists for sibling fields aligned by index.
            if (QStringList(stack.mid(1)).join('/') == path)
                out << text.trimmed();
            stack.removeLast();
            text.clear();
        }
    }
    // The loop also stops at a parse error, so a broken document returns the texts read up to that
    // point; a caller who cares has to ask for `ok`.
    if (ok)
        *ok = !r.hasError();
    return out;
}

bool wellFormed(const QByteArray& xml)
{
    // Only the flag is wanted here and the texts are thrown away. Empty input counts as not
    // well-formed, so a missing report cannot pass as a good one.
    bool ok = false;
    xmlTexts(xml, QString(), &ok);
    return ok && !xml.isEmpty();
}

// What differs between the two engine layouts as far as these tests see it. The constants below
// are filled by position, so the order of the fields matters.
struct Layout
{
    const char* name;
    QString program; // relative to the staging folder
    QString rootVar; // the engine-root variable of the stage run
    QString reportPattern;
    QString installDetails;
};

const Layout kDebranded{"debranded", "x64/tarq_bin_x64", "TARQ_ROOT", "TARQ_Combined_Report*.xml",
                        "/var/log/tarq/localhost/TARQ_InstallDetails.xml"};
// The execution details are not part of this table: both layouts write them under /var/log/tarq,
// while the install details have a folder of their own in each.
const Layout kOlder{"older", "x64/cvntarq_bin_x64", "CVNTARQ_ROOT", "CVNTARQ_Combined_Report*.xml",
                    "/var/cvn/log/localhost/CVNTARQ_InstallDetails.xml"};

// Builds a bundle and copies its bundle folder to the staging folder, as staging leaves it.
void stageBundle(const QString& description)
{
    // The counter gives each call a new output folder, tarq-bundle-1, then tarq-bundle-2, because
    // the builder refuses one that already has content.
    static int n = 0;
    const QString out = QString("/tmp/tarq-bundle-%1").arg(++n);
    const ProcRun r = buildBundle(description, out);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The old folder must go first: `cp -a` into an existing folder would put the bundle at
    // wynstage/packages instead of in its place, and old reports would survive.
    run("rm", {"-rf", kStage});
    // The -a switch keeps the execute bits, without which the engine programs could not be
    // started.
    const ProcRun cp = run("cp", {"-a", out + "/tree/packages", kStage});
    ASSERT_EQ(cp.exitCode, 0) << cp.describe();
}

QString stageText(const QString& extra = QString())
{
    // The text ends without a newline, so `extra` has to bring its own, as "\nROMONLY=YES" does;
    // otherwise it would become part of the report folder's name.
    return "SILENT=YES\nSOURCEPATH=" + kStage +
           "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n" + "REPORTDIR=" + kStage +
           extra;
}

// Writes the input file and runs the engine with the key on a standard input left open.
ProcRun runEngine(const Layout& layout, const QString& operation, const QString& plain,
                  const QStringList& switches = {}, int timeoutMs = 60000)
{
    // The operation is part of the file name, for example stageinputfile.txt.
    const QString input = kStage + "/" + operation + "inputfile.txt";
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(writeAll(input, encryptLikeAgent(plain, kKey)));
    std::map<QString, QString> env;
    // The root variable is set for the stage run alone; the tests check that a deploy run is
    // recorded without it.
    if (operation == "stage")
        env[layout.rootVar] = kStage;
    // The switches come before the input file, so two of them make four arguments in the record.
    // The program runs from its own x64 folder, and the last argument keeps standard input open
    // after the key line.
    return run(kStage + "/" + layout.program, QStringList(switches) << "-inputfileenc" << input,
               (kKey + "\n").toUtf8(), kStage + "/x64", env, timeoutMs, true);
}

QStringList reports(const Layout& layout, const QString& folder = kStage)
{
    // Sorted by name. The pattern has to match from the start of the name, so the debranded one
    // does not pick up CVNTARQ reports.
    return QDir(folder).entryList({layout.reportPattern}, QDir::Files, QDir::Name);
}

void clearReports()
{
    // The leading star covers the report names of both layouts. Tests that expect exactly one
    // report call this between runs.
    for (const QString& f : QDir(kStage).entryList({"*Combined_Report*"}, QDir::Files))
        QFile::remove(kStage + "/" + f);
}

QByteArray newestExecutionDetails()
{
    // The last file in name order is taken as the newest, which relies on file names that sort by
    // time. No file gives an empty array, and callers read that as "no details written".
    const QStringList files =
        QDir("/var/log/tarq").entryList({"TARQ_Execution_Details*.xml"}, QDir::Files, QDir::Name);
    return files.isEmpty() ? QByteArray() : readAll("/var/log/tarq/" + files.last());
}

// Two components that get installed, one of which wants a reboot, and one that does not apply. The
// expected exit codes, report entries and install results below follow from this mix.
const char* const kThree = R"([
  {"file": "nicfw-1.2.0-1.x86_64.rpm", "name": "NIC firmware", "type": "Firmware", "reboot": true},
  {"file": "fw.scexe", "name": "System ROM", "version": "2.10"},
  {"file": "drivers.zip", "name": "Storage driver", "applicable": false}
])";

QString threeComponents(const Layout& layout)
{
    return QString("{\"layout\": \"%1\", \"components\": %2}").arg(layout.name, kThree);
}

} // namespace

TEST(TarqEngine, VersionBannerOfEachProgramAndItsKnob)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    for (const Layout* layout : {&kDebranded, &kOlder})
    {
        SCOPED_TRACE(layout->name);
        stageBundle(QString("{\"layout\": \"%1\"}").arg(layout->name));
        // Removes the switches left by the previous layout's cases, so that the built-in version
        // is what answers first.
        QFile::remove("/etc/wyn-sim/tarq/control.json");
        const QString version = layout == &kOlder ? "7.4.0.12" : "8.2.0.31";
        ProcRun r = run(kStage + "/" + layout->program, {"-v"}, QByteArray(), kStage + "/x64");
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(r.out, ("Brennic Manager " + version + "\n").toUtf8());
        // The version query's own switches; a run's switches leave it alone.
        struct Case
        {
            const char* control;
            QByteArray out;
            int exitCode;
            bool timedOut;
        };
        // The version can be given as a bare string or inside an object, and Banner replaces the
        // whole line, not just the number. In the last row the switches stand at the top level,
        // where they belong to a run, and so the usual banner is expected.
        const Case cases[] = {
            {R"({"Version": {"Version": "7.3.9"}})", "Brennic Manager 7.3.9\n", 0, false},
            {R"({"Version": "9"})", "Brennic Manager 9\n", 0, false},
            {R"({"Version": {"Banner": "version 8.1.0", "ExitCode": 2}})", "version 8.1.0\n", 2, false},
            {R"({"Version": {"Hang": true}})", "", -1, true},
            {R"({"Hang": true, "Crash": true, "ExitCode": 255})",
             "Brennic Manager " + version.toUtf8() + "\n", 0, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.control);
            setControl(c.control);
            // The 3000 ms limit is what ends the hanging case, which is then seen as timed out
            // with exit code -1.
            r = run(kStage + "/" + layout->program, {"-v"}, QByteArray(), kStage + "/x64", {}, 3000);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.exitCode, c.exitCode);
            EXPECT_EQ(r.timedOut, c.timedOut);
        }
    }
    // A version query is no run.
    EXPECT_TRUE(lastRunRecord().isEmpty());
}

TEST(TarqEngine, InputFileDecryptsExactlyAsTheAgentEncryptsIt)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    if (!CGlobal::g_openSSLHandle)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
    stageBundle("{}");
    // The texts go from a short single line to a full file with a [TARGETS] section. The byte \xe9
    // is one Latin-1 character outside ASCII, so a UTF-8 round trip would change it and show up in
    // the comparison.
    const QString texts[] = {
        "SILENT=YES",
        "SOURCEPATH=/abcde", // 16 bytes: a whole block, padding 0
        "TPMBYPASS=YES\nDEBUGLOGDIR=/var/tmp/wyn\n" + stageText() +
            QString::fromLatin1("\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\nNIMO_USERNAME="
                                "u\nNIMO_PASSWORD=p=w\xe9\n[END]"),
        QString::fromLatin1("SILENT=YES\nSOURCEPATH=/var/tmp/caf\xe9"),
    };
    for (const QString& text : texts)
    {
        SCOPED_TRACE(text.toStdString());
        // The agent's own cipher and the test's openssl run give the same file.
        QString agentHex;
        ASSERT_EQ(CGlobal::encrypt(text, agentHex, kKey), 0);
        // Comparing the two ciphertexts here justifies the use of encryptLikeAgent() in the other
        // tests, which do not call the agent's cipher.
        EXPECT_EQ(agentHex.toLatin1(), encryptLikeAgent(text, kKey));
        ASSERT_TRUE(writeAll(kStage + "/deployinputfile.txt", agentHex.toLatin1()));
        const ProcRun r =
            run(kStage + "/x64/tarq_bin_x64", {"-inputfileenc", kStage + "/deployinputfile.txt"},
                (kKey + "\n").toUtf8(), kStage + "/x64", {}, 60000, true);
        // The exit code is deliberately left open, since several of these texts name no usable
        // source folder. What counts is that the engine got far enough to record what it
        // decrypted.
        ASSERT_TRUE(r.started && !r.timedOut) << r.describe();
        const QJsonObject rec = lastRunRecord();
        EXPECT_EQ(rec["Plain"].toString(), text);
        EXPECT_EQ(rec["Key"].toString(), kKey);
        // The newline shows that the key arrived as a complete line, just as it was written to
        // standard input.
        EXPECT_TRUE(rec["KeyEndsWithNewline"].toBool());
    }
    // Runs are recorded in numbered files, and the text with the targets is the third one above,
    // hence 0003.json. The password contains an equals sign itself, so the check proves that a
    // line is split at its first one.
    const QJsonObject withTargets =
        QJsonDocument::fromJson(readAll("/var/log/wyn-sim/tarq/runs/0003.json")).object();
    EXPECT_EQ(withTargets["Targets"].toObject()["NIMO_PASSWORD"].toString(), QString::fromLatin1("p=w\xe9"));
    EXPECT_EQ(withTargets["Options"].toObject()["TPMBYPASS"].toString(), "YES");

    // What the engine refuses, each with the bad-parameter code and a start-up error for the agent.
    struct Bad
    {
        QByteArray file;
        QString key;
        QStringList args;
        const char* error;
    };
    // One file name serves all the rows, and it is written anew before each run.
    const QString file = kStage + "/stageinputfile.txt";
    // Each row breaks one thing: a wrong key, an empty key, a file that is not hexadecimal, a line
    // without an equals sign, a missing input switch, and a switch the engine does not know. The
    // rest of the row stays valid, so the expected error can come from that one cause.
    const Bad bad[] = {
        {encryptLikeAgent("SILENT=YES", kKey),
         "ffffffffffffffffffffffffffffffff",
         {"-inputfileenc", file},
         "leading block"},
        {encryptLikeAgent("SILENT=YES", kKey), "", {"-inputfileenc", file}, "32 hexadecimal digits"},
        {"not hexadecimal", kKey, {"-inputfileenc", file}, "hexadecimal text"},
        {encryptLikeAgent("SILENT=YES\nno value here", kKey), kKey, {"-inputfileenc", file}, "NAME=VALUE"},
        {encryptLikeAgent("SILENT=YES", kKey), kKey, {"-overridedb"}, "no -inputfileenc"},
        {encryptLikeAgent("SILENT=YES", kKey), kKey, {"-force", "-inputfileenc", file}, "-force"},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.error);
        ASSERT_TRUE(writeAll(file, b.file));
        const ProcRun r = run(kStage + "/x64/tarq_bin_x64", b.args, (b.key + "\n").toUtf8(), kStage + "/x64",
                              {}, 60000, true);
        // The code is the same for all of these, so the recorded error text is what tells the
        // causes apart.
        EXPECT_EQ(r.exitCode, 254) << r.describe();
        EXPECT_TRUE(lastRunRecord()["Error"].toString().contains(b.error))
            << lastRunRecord()["Error"].toString().toStdString();
        // Besides the exit code, the execution details must say that start-up failed and carry
        // exactly one error code.
        EXPECT_EQ(xmlTexts(newestExecutionDetails(), "startuperror"), QStringList{"true"});
        EXPECT_EQ(xmlTexts(newestExecutionDetails(), "errorreport/errorcode").size(), 1);
    }
}

TEST(TarqEngine, StageDeployAndVerifyFollowTheHostsInstalledComponents)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    for (const Layout* layout : {&kDebranded, &kOlder})
    {
        SCOPED_TRACE(layout->name);
        // Clears the engine's state, records and logs between the layouts. Without it the second
        // layout would find the components already installed, and its log would not start again at
        // "Stage run 1".
        run("rm", {"-rf", "/var/lib/wyn-sim/tarq", "/var/log/wyn-sim/tarq", "/var/log/tarq", "/var/cvn",
                   "/var/tmp/wyn"});
        stageBundle(threeComponents(*layout));

        // Stage: the dry run names the two applicable components; the inventory names all three.
        const QString debugDir = layout == &kDebranded ? "DEBUGLOGDIR=/var/tmp/wyn\n" : "";
        ProcRun r = runEngine(*layout, "stage", debugDir + stageText(), {"-tpmbypass", "-overridedb"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        // The debug log goes to "tarq" inside the folder the input names.
        EXPECT_EQ(QString::fromUtf8(readAll("/var/tmp/wyn/tarq/tarq_debug.log"))
                      .contains("Stage run 1 ended with 0"),
                  layout == &kDebranded);
        EXPECT_TRUE(
            QString::fromUtf8(readAll("/var/log/tarq/tarq_debug.log")).contains("Stage run 1 started"));
        QJsonObject rec = lastRunRecord();
        EXPECT_EQ(rec["Operation"].toString(), "Stage");
        // Two switches, the input file switch and its path.
        EXPECT_EQ(rec["Argv"].toArray().size(), 4);
        EXPECT_EQ(rec["Argv"].toArray()[0].toString(), "-tpmbypass");
        EXPECT_EQ(rec["Cwd"].toString(), kStage + "/x64");
        EXPECT_EQ(rec[layout->rootVar].toString(), kStage);
        // The variable of the other layout must be absent, so a run that sets both would fail
        // here.
        EXPECT_TRUE(rec[layout == &kOlder ? "TARQ_ROOT" : "CVNTARQ_ROOT"].isNull());
        const QStringList found = reports(*layout);
        ASSERT_EQ(found.size(), 1) << found.join(' ').toStdString();
        const QByteArray report = readAll(kStage + "/" + found.first());
        ASSERT_TRUE(wellFormed(report));
        const QString needs = "updatetobeappliedreport/system/needs_install/component/";
        // The storage driver is marked as not applicable, so it is missing here while the
        // inventory below still lists it.
        EXPECT_EQ(xmlTexts(report, needs + "filename"),
                  (QStringList{"nicfw-1.2.0-1.x86_64.rpm", "fw.scexe"}));
        EXPECT_EQ(xmlTexts(report, needs + "reboot_required"), (QStringList{"Yes", "No"}));
        // Nothing is installed yet, so each of the two components has an empty version element;
        // the empty strings show that the elements are present.
        EXPECT_EQ(xmlTexts(report, needs + "installedversion"), (QStringList{"", ""}));
        EXPECT_EQ(xmlTexts(report, "updatetobeappliedreport/system/has_failed_dependencies"),
                  QStringList{"false"});
        // The description gives a type for the first component alone. The other two expected types
        // are the defaults for a .scexe and a .zip file.
        EXPECT_EQ(xmlTexts(report, "inventoryreport/component/typeofcomponent"),
                  (QStringList{"Firmware", "Firmware", "Driver"}));
        const QByteArray details = newestExecutionDetails();
        EXPECT_EQ(xmlTexts(details, "noderesults/node/name"), QStringList{"localhost"});
        EXPECT_EQ(xmlTexts(details, "startuperror"), QStringList{"false"});

        // Deploy: both are installed, one asks for a reboot.
        const QString deployText = "SILENT=YES\nSOURCEPATH=" + kStage;
        r = runEngine(*layout, "deploy", deployText);
        // Exit code 1 means success with a reboot pending, and the node's return code repeats it
        // below. One component asking for a reboot is enough to turn the whole run from 0 to 1.
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(lastRunRecord()[layout->rootVar].isNull());
        const QByteArray install = readAll(layout->installDetails);
        ASSERT_TRUE(wellFormed(install)) << layout->installDetails.toStdString();
        EXPECT_EQ(xmlTexts(install, "NodeReturnCode"), QStringList{"1"});
        EXPECT_EQ(xmlTexts(install, "IsInstallerSuccess"), QStringList{"true"});
        EXPECT_EQ(xmlTexts(install, "ComponentCount"), QStringList{"2"});
        EXPECT_EQ(xmlTexts(install, "ComponentResults/Component/ComponentName"),
                  (QStringList{"nicfw-1.2.0-1.x86_64.rpm", "fw.scexe"}));
        // The two lists run in parallel by component: a reboot gives SuccessRebootRequired with
        // code 1, none gives Success with code 0.
        EXPECT_EQ(xmlTexts(install, "ComponentResults/Component/ComponentReturnCode"),
                  (QStringList{"SuccessRebootRequired", "Success"}));
        EXPECT_EQ(xmlTexts(install, "ComponentResults/Component/ResultCode"), (QStringList{"1", "0"}));
        // The installed state is keyed by the component's display name, not its file name. This
        // file is what the verify run below compares the bundle with. The NIC firmware has no
        // version in the description, and 1.2.0 is the one in its file name.
        const QJsonObject installed =
            QJsonDocument::fromJson(readAll("/var/lib/wyn-sim/tarq/installed.json")).object();
        EXPECT_EQ(installed["NIC firmware"].toObject()["version"].toString(), "1.2.0");
        EXPECT_EQ(installed["System ROM"].toObject()["version"].toString(), "2.10");
        EXPECT_FALSE(installed.contains("Storage driver"));

        // Verify: nothing is left to install.
        clearReports();
        r = runEngine(*layout, "verify", stageText());
        // Exit code 3 stands for "nothing to install", which is the good result after a deploy.
        EXPECT_EQ(r.exitCode, 3) << r.describe();
        EXPECT_EQ(lastRunRecord()["Operation"].toString(), "Verify");
        ASSERT_EQ(reports(*layout).size(), 1);
        const QByteArray after = readAll(kStage + "/" + reports(*layout).first());
        EXPECT_TRUE(xmlTexts(after, needs + "filename").isEmpty());
        // The inventory describes the bundle and not the host, so it keeps all three entries after
        // the deploy.
        EXPECT_EQ(xmlTexts(after, "inventoryreport/component/filename").size(), 3);
        clearReports();
    }
}

TEST(TarqEngine, DryRunHonoursTheInputOptionsAndReportsFailedDependencies)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    // One firmware and one software component that can be installed, one whose signature check
    // fails, and one that needs something the host lacks at first.
    stageBundle(R"({"components": [
        {"file": "fw.scexe", "name": "System ROM", "version": "2.10"},
        {"file": "tool-1.0-1.noarch.rpm", "name": "Tool"},
        {"file": "changed-1.0-1.noarch.rpm", "name": "Changed", "type": "Firmware", "tampered": true},
        {"file": "dep-1.0-1.noarch.rpm", "name": "Dependent", "requires": "Base library"}]})");
    const QString signatureReason =
        "Signature validation failed on this component.Please download it from www.brennic.example again";
    // `options` is appended to the input text, so each value brings its own leading newline.
    struct Case
    {
        const char* options;
        const char* installed; // the host's state before the run
        QStringList needs;
        QStringList failed;
    };
    // ROMONLY leaves the firmware and SOFTWAREONLY the rest, for failed components too. FORCEALL
    // outweighs ROMONLY, and with the base library present the dependent package moves to the
    // installable ones. With Tool 1.0 and System ROM 3.0 on the host nothing is due; REWRITE
    // brings back Tool, which has the same version, and DOWNGRADE brings back the ROM, as 2.10 is
    // older than 3.0.
    const Case cases[] = {
        {"",
         "{}",
         {"fw.scexe", "tool-1.0-1.noarch.rpm"},
         {"changed-1.0-1.noarch.rpm", "dep-1.0-1.noarch.rpm"}},
        {"\nROMONLY=YES", "{}", {"fw.scexe"}, {"changed-1.0-1.noarch.rpm"}},
        {"\nSOFTWAREONLY=YES", "{}", {"tool-1.0-1.noarch.rpm"}, {"dep-1.0-1.noarch.rpm"}},
        {"\nFORCEALL=YES\nROMONLY=YES",
         R"({"Base library": {"version": "1"}})",
         {"fw.scexe", "tool-1.0-1.noarch.rpm", "dep-1.0-1.noarch.rpm"},
         {"changed-1.0-1.noarch.rpm"}},
        {"",
         R"({"Tool": {"version": "1.0"}, "System ROM": {"version": "3.0"}})",
         {},
         {"changed-1.0-1.noarch.rpm", "dep-1.0-1.noarch.rpm"}},
        {"\nREWRITE=YES",
         R"({"Tool": {"version": "1.0"}, "System ROM": {"version": "3.0"}})",
         {"tool-1.0-1.noarch.rpm"},
         {"changed-1.0-1.noarch.rpm", "dep-1.0-1.noarch.rpm"}},
        {"\nDOWNGRADE=YES",
         R"({"Tool": {"version": "1.0"}, "System ROM": {"version": "3.0"}})",
         {"fw.scexe"},
         {"changed-1.0-1.noarch.rpm", "dep-1.0-1.noarch.rpm"}},
    };
    const QString needs = "updatetobeappliedreport/system/needs_install/component/filename";
    const QString failed = "faileddependencyreport/system/component/";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.options) + " " + c.installed);
        // The host's state is written afresh for each row, so the rows do not depend on each
        // other.
        ASSERT_TRUE(writeAll("/var/lib/wyn-sim/tarq/installed.json", c.installed));
        clearReports();
        const ProcRun r = runEngine(kDebranded, "stage", stageText(c.options), {"-overridedb"});
        // Failed dependencies do not change the exit code: a run with nothing to install ends with
        // 3 even when components are listed as failed.
        EXPECT_EQ(r.exitCode, c.needs.isEmpty() ? 3 : 0) << r.describe();
        ASSERT_EQ(reports(kDebranded).size(), 1);
        const QByteArray report = readAll(kStage + "/" + reports(kDebranded).first());
        EXPECT_EQ(xmlTexts(report, needs), c.needs);
        EXPECT_EQ(xmlTexts(report, failed + "filename"), c.failed);
        EXPECT_EQ(xmlTexts(report, "updatetobeappliedreport/system/has_failed_dependencies"),
                  QStringList{c.failed.isEmpty() ? "false" : "true"});
        // The reasons come in the order of the failed file names, so the same index belongs to the
        // same component. value() returns an empty string past the end, so a missing reason fails
        // the check instead of reading out of range.
        const QStringList reasons = xmlTexts(report, failed + "failed_dependencies_list/failed_dependency");
        for (int i = 0; i < c.failed.size(); ++i)
        {
            if (c.failed[i].startsWith("changed"))
                EXPECT_EQ(reasons.value(i), signatureReason);
            else
                EXPECT_TRUE(reasons.value(i).contains("Base library")) << reasons.value(i).toStdString();
        }
    }
    // The vendor domain of the signature sentence is a switch of the test's.
    setControl(R"({"SignatureFailureDomain": "downloads.test"})");
    clearReports();
    runEngine(kDebranded, "stage", stageText(), {"-overridedb"});
    // The installed state of the last row is still in place, but the changed package fails its
    // signature whatever the host has. value(0) gives an empty name if no report was written, and
    // the check below then fails.
    const QByteArray report = readAll(kStage + "/" + reports(kDebranded).value(0));
    EXPECT_TRUE(xmlTexts(report, failed + "failed_dependencies_list/failed_dependency")
                    .contains("Signature validation failed on this component.Please download it from "
                              "downloads.test again"));
}

TEST(TarqEngine, FaultSwitchesEachOnce)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    stageBundle(threeComponents(kDebranded));
    // Where the combined report is expected and in what condition: readable in the staging folder,
    // there but broken, absent, or in the temporary folder instead.
    enum Report
    {
        Good,
        Garbled,
        None,
        InTemp
    };
    // `startupError` and `nodeError` are the codes expected in the execution details, and an empty
    // list means that none may appear. `recordFlag` names a field that must be true in the run's
    // record, or is null when there is nothing to check.
    struct Case
    {
        const char* control;
        int exitCode; // -1: crashed or killed
        bool timedOut;
        Report report;
        const char* recordFlag;
        QStringList startupError;
        QStringList nodeError;
        bool details;
    };
    // The first row sets a code for Deploy as well, which must not touch the stage run. Hang with
    // true holds the run until the time limit, while the number 1 lets it finish in time with code
    // 0. A start-up error ends the run with 255 and no report, whereas a node error leaves both
    // report and exit code as they were.
    const Case cases[] = {
        {R"({"Stage": {"ExitCode": 253}, "Deploy": {"ExitCode": 0}})",
         253,
         false,
         Good,
         nullptr,
         {},
         {},
         true},
        {R"({"Hang": true})", -1, true, None, "Hang", {}, {}, true},
        {R"({"Hang": 1})", 0, false, Good, "Hang", {}, {}, true},
        {R"({"Crash": true})", -1, false, None, "Crashed", {}, {}, true},
        {R"({"GarbledReport": true})", 0, false, Garbled, nullptr, {}, {}, true},
        {R"({"NoReport": true})", 0, false, None, nullptr, {}, {}, true},
        {R"({"ReportIn": "temp"})", 0, false, InTemp, nullptr, {}, {}, true},
        {R"({"StartupError": "TARQ.2.0.LicenseMissing"})",
         255,
         false,
         None,
         nullptr,
         {"TARQ.2.0.LicenseMissing"},
         {},
         true},
        {R"({"NodeError": "TARQ.2.0.NodeUnreachable"})",
         0,
         false,
         Good,
         nullptr,
         {},
         {"TARQ.2.0.NodeUnreachable"},
         true},
        {R"({"ExecutionDetails": false})", 0, false, Good, nullptr, {}, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.control);
        clearReports();
        // Clears the execution details and the temporary report folder, so whatever is found
        // afterwards was written by this case.
        run("rm", {"-rf", "/var/log/tarq", "/tmp/CVNTARQ"});
        setControl(c.control);
        // The 5000 ms limit ends the endless hang, yet leaves room for the short one to finish by
        // itself.
        const ProcRun r = runEngine(kDebranded, "stage", stageText(), {"-overridedb"}, 5000);
        EXPECT_EQ(r.timedOut, c.timedOut) << r.describe();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.describe();
        if (QString(c.control).contains("Crash"))
        {
            EXPECT_TRUE(r.crashed);
        }
        // The record is expected for hung and crashed runs too, so the engine has to write it
        // before the fault strikes.
        const QJsonObject rec = lastRunRecord();
        if (c.recordFlag)
        {
            EXPECT_TRUE(rec[c.recordFlag].toBool());
        }
        const QStringList here = reports(kDebranded);
        const QStringList temp = reports(kDebranded, "/tmp/CVNTARQ/localhost");
        switch (c.report)
        {
        case Good:
            ASSERT_EQ(here.size(), 1);
            EXPECT_TRUE(wellFormed(readAll(kStage + "/" + here.first())));
            break;
        case Garbled:
            ASSERT_EQ(here.size(), 1);
            EXPECT_FALSE(wellFormed(readAll(kStage + "/" + here.first())));
            break;
        case None:
            EXPECT_TRUE(here.isEmpty());
            break;
        case InTemp:
            EXPECT_TRUE(here.isEmpty());
            ASSERT_EQ(temp.size(), 1);
            EXPECT_TRUE(wellFormed(readAll("/tmp/CVNTARQ/localhost/" + temp.first())));
            break;
        }
        const QByteArray details = newestExecutionDetails();
        // Checked both ways: ExecutionDetails false must leave no file, and every other fault, a
        // crash included, must still leave one.
        EXPECT_EQ(!details.isEmpty(), c.details);
        if (c.details)
        {
            EXPECT_TRUE(wellFormed(details));
            EXPECT_EQ(xmlTexts(details, "startuperror"),
                      QStringList{c.startupError.isEmpty() ? "false" : "true"});
            EXPECT_EQ(xmlTexts(details, "errorreport/errorcode"), c.startupError);
            EXPECT_EQ(xmlTexts(details, "noderesults/node/error/code"), c.nodeError);
        }
    }
    // A per-operation switch leaves the other operations alone.
    setControl(R"({"Stage": {"ExitCode": 253}})");
    const ProcRun deploy = runEngine(kDebranded, "deploy", "SILENT=YES\nSOURCEPATH=" + kStage);
    // A normal deploy of these components ends with 1, because the NIC firmware asks for a reboot.
    EXPECT_EQ(deploy.exitCode, 1) << deploy.describe();
}

TEST(TarqEngine, DeployFaultsLeaveWhatWasInstalled)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    stageBundle(threeComponents(kDebranded));
    const QString deployText = "SILENT=YES\nSOURCEPATH=" + kStage;

    // A crash before the second component: only the first is installed, no install details.
    setControl(R"({"Deploy": {"Crash": true}})");
    ProcRun r = runEngine(kDebranded, "deploy", deployText);
    EXPECT_TRUE(r.crashed) << r.describe();
    QJsonObject installed = QJsonDocument::fromJson(readAll("/var/lib/wyn-sim/tarq/installed.json")).object();
    // keys() gives the full list, so this shows both that the first component was recorded before
    // the crash and that nothing else was.
    EXPECT_EQ(installed.keys(), QStringList{"NIC firmware"});
    EXPECT_FALSE(QFileInfo::exists(kDebranded.installDetails));

    // A failing component: the run says so, the other one is installed.
    setControl(R"({"FailComponents": ["fw.scexe"]})");
    r = runEngine(kDebranded, "deploy", deployText);
    // The crashed run already installed the NIC firmware, so just the System ROM is left to
    // deploy. That is why the install details below name a single component.
    EXPECT_EQ(r.exitCode, 253) << r.describe();
    const QByteArray install = readAll(kDebranded.installDetails);
    EXPECT_EQ(xmlTexts(install, "NodeReturnCode"), QStringList{"253"});
    EXPECT_EQ(xmlTexts(install, "IsInstallerSuccess"), QStringList{"false"});
    EXPECT_EQ(xmlTexts(install, "ComponentResults/Component/ComponentName"), QStringList{"fw.scexe"});
    EXPECT_EQ(xmlTexts(install, "ComponentResults/Component/IsComponentSuccess"), QStringList{"false"});
    installed = QJsonDocument::fromJson(readAll("/var/lib/wyn-sim/tarq/installed.json")).object();
    EXPECT_FALSE(installed.contains("System ROM"));

    // A garbled node code in the install details, for the reader's sake.
    setControl(R"({"NodeReturnCode": "x1"})");
    // Forgetting the installed components makes them due again, so that this deploy has something
    // to do and to report.
    QFile::remove("/var/lib/wyn-sim/tarq/installed.json");
    r = runEngine(kDebranded, "deploy", deployText);
    // The value is no number, so it shows that the text from the switch is written through
    // unchanged.
    EXPECT_EQ(xmlTexts(readAll(kDebranded.installDetails), "NodeReturnCode"), QStringList{"x1"});
}

TEST(TarqEngine, ExecutionDetailsAreRewrittenAsTheRunGoesOn)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    stageBundle(threeComponents(kDebranded));
    // Each step lasts 1.2 seconds, far longer than the polling interval below, so no state should
    // slip by between two looks.
    setControl(R"({"StepSeconds": 1.2})");
    const QString input = kStage + "/deployinputfile.txt";
    ASSERT_TRUE(writeAll(input, encryptLikeAgent("SILENT=YES\nSOURCEPATH=" + kStage, kKey)));
    QProcess engine;
    engine.setWorkingDirectory(kStage + "/x64");
    // Started directly and not through runEngine(), which returns only after the run has ended,
    // when there would be nothing left to watch.
    engine.start(kStage + "/x64/tarq_bin_x64", {"-inputfileenc", input});
    ASSERT_TRUE(engine.waitForStarted(30000));
    // The write channel is not closed after the key, so the engine has to take the line without
    // waiting for the end of its input.
    engine.write((kKey + "\n").toUtf8());
    // Watch the file as the agent's watcher would, only faster; standard input stays open.
    QStringList seen;
    std::set<qint64> times;
    while (engine.state() != QProcess::NotRunning)
    {
        const QStringList files =
            QDir("/var/log/tarq").entryList({"TARQ_Execution_Details*.xml"}, QDir::Files, QDir::Name);
        if (!files.isEmpty())
        {
            const QString path = "/var/log/tarq/" + files.last();
            const QByteArray xml = readAll(path);
            // Joins code and arguments into one text, such as "TARQ.2.0.DeploymentStarted []".
            // value(0) turns a missing element into an empty string.
            const QString status = xmlTexts(xml, "noderesults/node/status_code").value(0) + " [" +
                                   xmlTexts(xml, "noderesults/node/status_args").value(0) + "]";
            // A read may fall in the middle of a rewrite, so text that does not parse is skipped.
            // Repeats of the last state are dropped, leaving one entry per change.
            if (wellFormed(xml) && (seen.isEmpty() || seen.last() != status))
                seen << status;
            // Being a set, it counts the distinct times at which the file was seen modified, which
            // shows rewriting separately from the change of content.
            times.insert(QFileInfo(path).lastModified().toMSecsSinceEpoch());
        }
        // Sets the pace of the polling and also lets QProcess notice that the engine has ended;
        // with no event loop running, state() would otherwise not change and the loop would not
        // stop.
        engine.waitForFinished(100);
    }
    EXPECT_EQ(engine.exitCode(), 1);
    // Each state lasts a step, so a watcher polling faster sees the file change under it.
    EXPECT_GE(seen.size(), 3) << seen.join('\n').toStdString();
    // Fewer than the four recorded steps are demanded, since the watcher may miss one, for example
    // the last one as the engine exits.
    EXPECT_GE(times.size(), 3u);
    EXPECT_TRUE(seen.contains("TARQ.2.0.DeploymentCompleted [nicfw-1.2.0-1.x86_64.rpm,fw.scexe]"))
        << seen.join('\n').toStdString();
    // The record lists every step in order, a step apart.
    const QJsonArray progress = lastRunRecord()["Progress"].toArray();
    QStringList steps;
    for (const QJsonValue& step : progress)
        steps << step.toObject()["StatusCode"].toString() + " [" + step.toObject()["StatusArgs"].toString() +
                     "]";
    // The arguments are cumulative: each completed step lists all components finished so far, and
    // the closing step has none.
    EXPECT_EQ(steps, (QStringList{"TARQ.2.0.DeploymentStarted []",
                                  "TARQ.2.0.DeploymentCompleted [nicfw-1.2.0-1.x86_64.rpm]",
                                  "TARQ.2.0.DeploymentCompleted [nicfw-1.2.0-1.x86_64.rpm,fw.scexe]",
                                  "TARQ.2.0.ExecutionCompleted []"}));
    // The steps are set to 1.2 seconds apart; asking for 1.1 leaves a little room for timing.
    for (int i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].toObject()["Time"].toDouble() - progress[i - 1].toObject()["Time"].toDouble(),
                  1.1);
    EXPECT_EQ(progress.last().toObject()["StatusCode"].toString(), "TARQ.2.0.ExecutionCompleted");
}

TEST(TarqEngine, GatherLogsPacksTheLogsAndPrintsTheArchiveName)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    stageBundle("{}");
    ASSERT_TRUE(writeAll("/var/log/tarq/engine.log", "engine log line\n"));
    ASSERT_TRUE(writeAll("/var/tmp/wyn/tarq/debug.log", "debug line\n"));
    ASSERT_TRUE(writeAll("/var/tmp/wyn/wyn.log", "agent line\n"));
    struct Case
    {
        QStringList args;
        QStringList packed;
        QStringList notPacked;
    };
    // Without arguments the script packs the engine's own logs. The second row adds a debug folder
    // and the agent's log, so the same two files move from "not packed" to "packed".
    const Case cases[] = {
        {{}, {"var/log/tarq/engine.log"}, {"var/tmp/wyn/wyn.log", "var/tmp/wyn/tarq/debug.log"}},
        {{"--debuglogdir", "/var/tmp/wyn/tarq", "-wynlogs"},
         {"var/log/tarq/engine.log", "var/tmp/wyn/tarq/debug.log", "var/tmp/wyn/wyn.log"},
         {}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ProcRun r = run(kStage + "/gatherlogs.sh", c.args, QByteArray(), kStage);
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        // Standard output must consist of the archive name and a newline and nothing else, since
        // the caller takes the name from there.
        const QRegularExpressionMatch m = QRegularExpression("^(TARQ_WYN_Logs_[0-9]+_[0-9]+\\.tar\\.gz)\n$")
                                              .match(QString::fromUtf8(r.out));
        ASSERT_TRUE(m.hasMatch()) << r.describe();
        const QString archive = kStage + "/" + m.captured(1);
        const ProcRun list = run("tar", {"-tzf", archive});
        ASSERT_EQ(list.exitCode, 0) << list.describe();
        // The names inside the archive have no leading slash, which is why the expected paths
        // start with "var/".
        const QStringList entries = QString::fromUtf8(list.out).split('\n', Qt::SkipEmptyParts);
        for (const QString& f : c.packed)
            EXPECT_TRUE(entries.contains(f)) << f.toStdString() << "\n" << list.out.toStdString();
        for (const QString& f : c.notPacked)
            EXPECT_FALSE(entries.contains(f)) << f.toStdString();
        // The script adds one line per call to this file, so the count has to grow with each case
        // and the last line belongs to the current one.
        const QStringList calls =
            QString::fromUtf8(readAll("/var/log/wyn-sim/tarq/gatherlogs")).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(calls.size(), ++n);
        // The fields are the staging folder and then the arguments, each ended by the character
        // \037, which keeps arguments with spaces apart. A call without arguments gives the folder
        // and a single \037.
        EXPECT_EQ(calls.last(), QStringList(QStringList{kStage} + c.args).join('\037') + '\037');
    }
}

TEST(TarqEngine, ServiceProgramSleepsUnderItsOwnName)
{
    WYN_RUN_IN_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    for (const char* layout : {"debranded", "older"})
    {
        stageBundle(QString("{\"layout\": \"%1\"}").arg(layout));
        const QString program =
            kStage + (QString(layout) == "older" ? "/x64/cvntarq_service_x64" : "/x64/tarq_service_x64");
        QProcess service;
        service.start(program, QStringList());
        ASSERT_TRUE(service.waitForStarted(30000));
        // Here a timeout is the success: the program must still be running after 1.5 seconds.
        EXPECT_FALSE(service.waitForFinished(1500));
        // The kernel separates the arguments in this file with zero bytes. Looking for the path
        // anywhere in it also accepts a program started through an interpreter, where the path is
        // not the first entry.
        const QByteArray cmdline = readAll(QString("/proc/%1/cmdline").arg(service.processId()));
        EXPECT_TRUE(cmdline.contains(program.toUtf8())) << cmdline.toStdString();
        // The service must end by itself on the terminate signal, within ten seconds, before the
        // next layout replaces the staging folder.
        service.terminate();
        EXPECT_TRUE(service.waitForFinished(10000));
    }
}
