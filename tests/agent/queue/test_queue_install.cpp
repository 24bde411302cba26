// The component installer in a test host: real component archives holding offline bundles,
// firmware bundles and firmware executables, installed through the esxcli stand-in.

#include "constants.h"
#include "install.h"
#include "logcapture.h"
#include "offlinebundle.h"
#include "testhost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>

#include <gtest/gtest.h>

// GoogleTest finds this overload through the namespace of its argument type, so it must stand in
// the global namespace beside QString and not in the unnamed one below. With it a failed EXPECT_EQ
// shows both strings as quoted text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace
{

using offlinebundle::Vib;

// Both folders are spelled out as literals, and some of the expected log texts below repeat the
// staging path in full, so a change here must be carried into those texts too.
const QString Staging = QStringLiteral("/var/tmp/wyn/stagingdirectory");
const QString Work = QStringLiteral("/var/tmp/wyn");

// A file that cannot be opened reads as empty, just like an empty file. The helpers below rely on
// this: a state file that does not exist yet simply yields no content.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file and creates its parent folders first. A short write counts as a failure.
// The default mode, an empty permission set, leaves the file with the permissions it was created
// with; any other value is set after the content is written and the file closed.
bool write(const QString& path, const QByteArray& content, QFile::Permissions mode = QFile::Permissions())
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    return mode == QFile::Permissions() || QFile::setPermissions(path, mode);
}

// The repository's component: an archive that holds the installable file.
QString component(const QString& name, const offlinebundle::Entries& entries)
{
    QDir().mkpath(Staging);
    const QString path = Staging + "/" + name;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. A failed write is reported, but the test goes on.
    EXPECT_TRUE(offlinebundle::writeZip(path, entries)) << name.toStdString();
    return name;
}

// Builds the two layers a deployment has to open: an offline bundle is written to a scratch file,
// read back, and stored as the single entry of the outer archive. For example, cp1.zip with bundle
// drv-bundle.zip becomes Staging/cp1.zip holding just drv-bundle.zip. The returned outer name is
// what deploy() expects.
QString wrappedBundle(const QString& name, const QString& bundle, const QList<Vib>& vibs,
                      const QString& comp = QString(), const QString& version = QString())
{
    QDir().mkpath(Staging);
    const QString inner = Staging + "/.inner.zip";
    EXPECT_TRUE(offlinebundle::writeBundle(inner, vibs, comp, version));
    const QByteArray bytes = readAll(inner);
    // The scratch bundle must go, or the staging folder would hold a second archive beside the
    // component under test.
    QFile::remove(inner);
    return component(name, {{bundle, bytes}});
}

QJsonObject installed()
{
    return QJsonDocument::fromJson(readAll("/var/lib/wyn-sim/esxcli/installed.json")).object();
}

void setEsxVersion(const QString& text)
{
    // The canned answer of the vmware command has three parts: its output, its error text and its
    // exit status. The ASSERT below leaves only this helper when it fails; the calling test
    // carries on.
    const QString dir = "/etc/wyn-sim/answers/vmware/default";
    ASSERT_TRUE(write(dir + "/out", (text + "\n").toUtf8()) && write(dir + "/err", "") &&
                write(dir + "/status", "0\n"));
}

// esxcli that answers the bundle check as the host does but misbehaves on installs.
void misbehavingInstalls(const QByteArray& behaviour)
{
    ASSERT_TRUE(write(
        "/usr/local/sbin/esxcli",
        "#!/bin/sh\ncase \"$1 $2\" in\n  \"software sources\"|\"software component\"|\"software vib\") ;;\n"
        "  *) exec /usr/sbin/esxcli \"$@\" ;;\nesac\n"
        "case \"$3\" in apply|install) " +
            behaviour + " ;; *) exec /usr/sbin/esxcli \"$@\" ;; esac\n",
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
}

// A part of a logged message, wherever the run log wrapped it.
bool logged(const CLogCapture& log, const QString& part)
{
    // All white space is removed from both sides before the search, so a line break inserted in
    // the middle of a word does no harm. The price is that spacing is not tested: "a b" also
    // matches "ab".
    const QRegularExpression blanks(QStringLiteral("\\s+"));
    return QString(log.text()).remove(blanks).contains(QString(part).remove(blanks));
}

// The starting values are markers that differ from the results the tests expect. A text that still
// reads "untouched" after a deployment proves that the installer returned without setting it.
struct Outcome
{
    int result = -1;
    QString logText = QStringLiteral("untouched");
    QString messageId = QStringLiteral("untouched");
};

Outcome deploy(CInstall& installer, const QString& name, const QStringList& parameters = QStringList(),
               bool allowNoSigCheck = false)
{
    // A fresh outcome for each call keeps the texts of an earlier deployment from passing for
    // those of this one.
    Outcome o;
    o.result =
        installer.deployVMwareComponent(Staging, name, parameters, o.logText, o.messageId, allowNoSigCheck);
    return o;
}

} // namespace

TEST(QueueInstall, SoftwareBundleByEsxiVersion)
{
    // One bundle layout takes two roads: on 6.7.0 the installer must use the vib command, on 8.0.2
    // the component command.
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    const struct
    {
        const char* version;
        const char* road;
    } cases[] = {{"VMware ESXi 6.7.0 build-8169922", "software vib install"},
                 {"VMware ESXi 8.0.2 build-22380479", "software component apply"}};
    for (const auto& c : cases)
    {
        setEsxVersion(c.version);
        // Character 12 is the major version digit, giving drv6 and drv8. With a name of its own,
        // the second case cannot pass on the vib the first one installed.
        const QString vib = QString("drv%1").arg(c.version[12]);
        CInstall installer;
        const Outcome o = deploy(installer, wrappedBundle("cp1.zip", "drv-bundle.zip", {Vib(vib, "1.0-1")}));
        EXPECT_EQ(o.result, 0) << c.version;
        EXPECT_EQ(o.messageId, "Success");
        EXPECT_TRUE(
            o.logText.startsWith(LOG_ENTRY_TAG + "\nComponent name : drv-bundle.zip\nInstallation Result"))
            << o.logText.toStdString();
        EXPECT_TRUE(o.logText.endsWith("Return Code : 0" + LOG_END_TAG)) << o.logText.toStdString();
        EXPECT_TRUE(installed()["vibs"].toObject().contains(vib));
        // The -d directly after the verb also shows that no signature option was added when none
        // was asked for.
        EXPECT_TRUE(logged(log, QString("using command (esxcli %1 -d").arg(c.road))) << c.version;
        // The downloaded file and its extraction folder are gone.
        EXPECT_FALSE(QFileInfo::exists(Staging + "/cp1.zip"));
        EXPECT_FALSE(QFileInfo::exists(Staging + "/cp1"));
        // The console log takes its name from the inner bundle, drv-bundle.zip, not from the
        // downloaded cp1.zip, and it outlives the clean-up of the staging folder.
        EXPECT_TRUE(QFileInfo::exists(Work + "/drv-bundle.log")) << "the console log";
    }
}

TEST(QueueInstall, NoSigCheckOnlyForVerifiedComponents)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    Vib unsignedVib("uns", "1.0-1");
    unsignedVib.signedVib = false;
    CInstall installer;
    // From queue data alone the option does not switch off the host's check.
    Outcome o =
        deploy(installer, wrappedBundle("u.zip", "u-bundle.zip", {unsignedVib}), {"--no-sig-check"}, false);
    EXPECT_EQ(o.result, 95);
    EXPECT_EQ(o.messageId, "UpdateInvalidFile");
    EXPECT_FALSE(installed()["vibs"].toObject().contains("uns"));
    // The archive is built again because a deployment deletes its download. The same option now
    // takes effect through the last argument alone, and the empty words among the parameters do
    // not get the component refused.
    o = deploy(installer, wrappedBundle("u.zip", "u-bundle.zip", {unsignedVib}), {"--no-sig-check", "", ""},
               true);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(installed()["vibs"].toObject().contains("uns"));
    EXPECT_TRUE(logged(log, "using command (esxcli software component apply --no-sig-check -d"));
}

TEST(QueueInstall, RetriedOnceAfterDependencyErrorAndDowngrade)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    Vib community("com", "1.0-1");
    // This acceptance level makes the host refuse the bundle with a dependency error. The cause
    // does not go away between attempts, so the count shows that the installer stops after one
    // retry.
    community.acceptance = "CommunitySupported";
    CInstall installer;
    Outcome o = deploy(installer, wrappedBundle("c.zip", "c-bundle.zip", {community}));
    EXPECT_EQ(o.messageId, "UpdateDependencyFailure");
    EXPECT_TRUE(logged(log, "Component c-bundle.zip had been attempted to install 2 time(s)"));
    EXPECT_EQ(log.count("Retrying the deployment of c-bundle.zip"), 1);

    // Puts component Drv on the host at 2.0. The next archive carries the same component and vib
    // names at 1.0, which makes it a downgrade and not a separate install.
    ASSERT_EQ(deploy(installer, wrappedBundle("d2.zip", "d-bundle.zip", {Vib("drv", "2.0-1")}, "Drv", "2.0"))
                  .result,
              0);
    o = deploy(installer, wrappedBundle("d1.zip", "d-bundle.zip", {Vib("drv", "1.0-1")}, "Drv", "1.0"));
    // The refused downgrade removes the newer component; the second attempt installs the older one.
    EXPECT_TRUE(
        logged(log, "Uninstalling component (Drv) using command (esxcli software component remove -n Drv)"));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.messageId, "Success");
    // The record must show the older version, since a success message alone would not prove that
    // 2.0 was replaced.
    EXPECT_EQ(installed()["components"].toObject()["Drv"].toObject()["version"].toString(), "1.0");
}

TEST(QueueInstall, FirmwareBundleFlashesAndIsRemovedAgain)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    // The flasher's exit status decides the outcome. Status 1 asks for a reset and counts as done
    // after one attempt; status 7 is a failure and is tried a second time. The component is
    // removed from the host in both cases.
    const struct
    {
        int status;
        const char* messageId;
        int attempts;
    } cases[] = {{1, "SystemResetRequired", 1}, {7, "UpdateFailed", 2}};
    for (const auto& c : cases)
    {
        Vib fw("X", "1.0-1");
        // The vib brings its own flasher script, which notes its arguments in the component log
        // and ends with the status of the case. That makes visible which options reached it.
        fw.files.append({"/opt/Tovak_Component/X/Execute_Component",
                         QString("#!/bin/sh\necho \"flashed $*\" >> /var/vrex/Component.log\nexit %1\n")
                             .arg(c.status)
                             .toUtf8()});
        CInstall installer;
        const Outcome o =
            deploy(installer, wrappedBundle("fw.zip", "X_VMw.zip", {fw}, "Tovak-Component-X", "1.0"),
                   {"--no-sig-check"}, true);
        EXPECT_EQ(o.result, c.status);
        EXPECT_EQ(o.messageId, c.messageId);
        // The signature option went to esxcli, as the command checked below shows, while the
        // flasher received only -s and -f.
        EXPECT_TRUE(o.logText.startsWith(LOG_ENTRY_TAG + "flashed -s -f")) << o.logText.toStdString();
        EXPECT_TRUE(logged(
            log, QString("Component X_VMw.zip had been attempted to install %1 time(s)").arg(c.attempts)));
        EXPECT_TRUE(logged(log, "using command (esxcli software component apply --no-sig-check -d"));
        EXPECT_TRUE(logged(log, "(esxcli software component remove -n Tovak-Component-X)"));
        EXPECT_FALSE(installed()["components"].toObject().contains("Tovak-Component-X"));
        EXPECT_FALSE(QFileInfo::exists(FIRMWARE_COMP_DIR));
    }
}

TEST(QueueInstall, FirmwareExecutableRunsWithItsOwnPermissionOnly)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    // The program logs the number of its arguments as well as their text, because an empty
    // argument would hardly show in the text. For the parameters "-f", "", "-s" it must still
    // print 2, followed by -s -f in that fixed order.
    const QByteArray program =
        "#!/bin/sh\necho \"vmexe $# $*\" >> /var/vrex/Component.log\necho own output\nexit 0\n";
    const struct
    {
        QStringList parameters;
        const char* ran;
    } cases[] = {
        {{}, "vmexe 2 -s -f"}, {{"--no-sig-check"}, "vmexe 2 -s -f"}, {{"-f", "", "-s"}, "vmexe 2 -s -f"}};
    for (const auto& c : cases)
    {
        CInstall installer;
        // The extra text file checks that the installer picks the executable out of several
        // entries.
        const Outcome o =
            deploy(installer, component("fwx.zip", {{"fw.vmexe64", program}, {"notes.txt", "n"}}),
                   c.parameters, true);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.messageId, "Success");
        EXPECT_TRUE(o.logText.contains(c.ran)) << o.logText.toStdString();
        // The output file holds the component log's section, not the program's own output.
        const QByteArray output = readAll(Work + "/fw_vmexe64.log");
        // The dot of fw.vmexe64 becomes an underscore in the log name, giving fw_vmexe64.log.
        EXPECT_TRUE(output.contains(c.ran)) << output.toStdString();
        EXPECT_FALSE(output.contains("own output"));
        EXPECT_TRUE(QFileInfo(Staging).permissions() & QFile::WriteOwner)
            << "the staging folder keeps its mode";
    }
}

// An item's parameter word that the bundle's installer does not take refuses the component before
// any installer runs, on every road.
TEST(QueueInstall, ParametersBeyondTheInstallersOptionsInstallNothing)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    Vib fw("X", "1.0-1");
    fw.files.append(
        {"/opt/Tovak_Component/X/Execute_Component", QByteArray("#!/bin/sh\necho flashed > /tmp/ran\n")});
    const QByteArray program = "#!/bin/sh\necho ran > /tmp/ran\n";
    // What is allowed depends on the kind of component: -s is refused for a software bundle but
    // accepted for firmware, where only the injected word is named. Likewise the first case lists
    // -d and its path as refused, but not --no-sig-check.
    const struct
    {
        const char* name;
        // A function and not a finished name, so that each archive is built when its own case
        // runs. Cases share archive names, and each deployment deletes its download.
        std::function<QString()> component;
        QStringList parameters;
        const char* refused;
    } cases[] = {
        {"software, a second depot",
         [] { return wrappedBundle("s.zip", "s-bundle.zip", {Vib("drv", "1.0-1")}); },
         {"-d", "/tmp/other.zip", "--no-sig-check"},
         "\"-d\", \"/tmp/other.zip\""},
        {"software, the flasher's options",
         [] { return wrappedBundle("s.zip", "s-bundle.zip", {Vib("drv", "1.0-1")}); },
         {"-s"},
         "\"-s\""},
        {"firmware bundle, an injected option",
         [&] { return wrappedBundle("fw.zip", "X_VMw.zip", {fw}, "Tovak-Component-X", "1.0"); },
         {"-s", "-f", "--injected=1"},
         "\"--injected=1\""},
        {"firmware executable, a line break",
         [&] {
             return component("fwx.zip", {{"fw.vmexe64", program}});
         },
         {"-x\n[ERROR] :: forged"},
         "\"-x\\n[ERROR] :: forged\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::unlink("/tmp/ran");
        CInstall installer;
        const QString file = c.component();
        const Outcome o = deploy(installer, file, c.parameters, true);
        EXPECT_EQ(o.result, 95);
        EXPECT_EQ(o.messageId, UpdateBadParameter);
        EXPECT_TRUE(o.logText.contains(c.refused)) << o.logText.toStdString();
        // The line break inside a parameter is expected back as a backslash and an n, so a
        // parameter cannot begin a line of its own in the log.
        EXPECT_TRUE(logged(
            log,
            QString("Component %1 is not installed: its execution parameters hold %2").arg(file, c.refused)));
        EXPECT_FALSE(QFileInfo::exists("/tmp/ran")) << "no installer ran";
        EXPECT_TRUE(installed()["vibs"].toObject().isEmpty());
        EXPECT_TRUE(installed()["components"].toObject().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(Staging + "/" + file)) << "the download is removed";
    }
}

TEST(QueueInstall, BundleSearchFailuresInstallNothing)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    CInstall installer;
    // Not an archive at all: the caller's texts come back untouched, the file is deleted.
    ASSERT_TRUE(write(Staging + "/plain.zip", "not a zip"));
    Outcome o = deploy(installer, "plain.zip");
    EXPECT_EQ(o.result, 95);
    EXPECT_EQ(o.logText, "untouched");
    EXPECT_EQ(o.messageId, "untouched");
    EXPECT_FALSE(QFileInfo::exists(Staging + "/plain.zip"));

    // An entry that leaves the extraction folder fails the unpacking: nothing lands outside.
    o = deploy(installer, component("slip.zip", {{"../../escaped.txt", "x"}, {"b.zip", "y"}}));
    EXPECT_EQ(o.result, 95);
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/escaped.txt"));
    EXPECT_FALSE(QFileInfo::exists(Staging + "/escaped.txt"));

    // A link planted where the component's extraction folder goes: nothing is unpacked through it
    // and nothing is installed.
    QDir().mkpath("/var/tmp/planted");
    // The link bears the archive's name without .zip, which is the name of its extraction folder.
    // Anything left under that name must go first, because QFile::link does not overwrite.
    QFile::remove(Staging + "/linked");
    ASSERT_TRUE(QFile::link("/var/tmp/planted", Staging + "/linked"));
    offlinebundle::writeBundle(Staging + "/.b.zip", {Vib("linked", "1.0-1")});
    o = deploy(installer, component("linked.zip", {{"linked-bundle.zip", readAll(Staging + "/.b.zip")}}));
    QFile::remove(Staging + "/.b.zip");
    EXPECT_EQ(o.result, 95);
    EXPECT_TRUE(QDir("/var/tmp/planted").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_TRUE(logged(log, "The name linked is not a file inside /var/tmp/wyn/stagingdirectory: "))
        << log.text().toStdString();
    QFile::remove(Staging + "/linked");

    // Four archive levels, none a bundle.
    offlinebundle::Entries level = {{"l4.zip", "z"}};
    QByteArray bytes;
    // Builds from the inside out: l4.zip is packed into l3.zip, then that into l2.zip, and
    // deep.zip takes l2.zip as its entry. That makes the four levels named in the message, one
    // more than allowed.
    for (const char* name : {"l3.zip", "l2.zip"})
    {
        offlinebundle::writeZip(Staging + "/.tmp.zip", level);
        level = {{name, readAll(Staging + "/.tmp.zip")}};
    }
    QFile::remove(Staging + "/.tmp.zip");
    o = deploy(installer, component("deep.zip", level));
    EXPECT_EQ(o.result, 95);
    EXPECT_TRUE(logged(
        log, "Component deep.zip at location /var/tmp/wyn/stagingdirectory has 4 number zip nesting levels, "
             "expected zip nesting level is 3"))
        << log.text().toStdString();

    // A bundle one level further down is found in the inner archive's folder.
    offlinebundle::writeBundle(Staging + "/.b.zip", {Vib("deep", "1.0-1")});
    // Here nested.zip holds wrapper.zip, which holds the real bundle: three levels, just within
    // the limit. The bundle's misleading name shows that it is recognised by its content.
    offlinebundle::writeZip(Staging + "/.outer.zip", {{"not-a-bundle.zip", readAll(Staging + "/.b.zip")}});
    o = deploy(installer, component("nested.zip", {{"wrapper.zip", readAll(Staging + "/.outer.zip")}}));
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(logged(log, "Component bundle identified is not-a-bundle.zip at location "
                            "/var/tmp/wyn/stagingdirectory/nested/wrapper"))
        << log.text().toStdString();
}

TEST(QueueInstall, EsxcliFailingHangingOrKilled)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    // Three ways for a command to end badly: an error status, no end at all, and death by signal,
    // where the shell kills itself and leaves no exit status of its own.
    const struct
    {
        const char* name;
        const char* behaviour;
    } cases[] = {{"fails", "echo 'Error: something went wrong'; exit 1"},
                 {"hangs", "sleep 600"},
                 {"killed", "kill -9 $$"}};
    for (const auto& c : cases)
    {
        misbehavingInstalls(c.behaviour);
        // The argument is the time limit in milliseconds, far below the 600 seconds of the hanging
        // case. The 30 second bound below leaves room for a repeated attempt but not for an
        // unlimited wait.
        CInstall installer(1500);
        QElapsedTimer clock;
        clock.start();
        const Outcome o = deploy(installer, wrappedBundle("m.zip", "m-bundle.zip", {Vib("mis", "1.0-1")}));
        EXPECT_LT(clock.elapsed(), 30000) << c.name;
        // Whatever the host program did, the outcome names no success.
        EXPECT_EQ(o.messageId, "UpdateFailed") << c.name;
        EXPECT_FALSE(installed()["vibs"].toObject().contains("mis")) << c.name;
    }
    EXPECT_TRUE(logged(log, "did not finish within 1500 ms and was stopped"));
}

TEST(QueueInstall, ComponentLogSectionsAndPerComponentLog)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    // Without a log file the reader must answer with the fixed "no log" text, so a leftover file
    // has to be removed first.
    QFile::remove(VREX_LOG_FILE);
    EXPECT_EQ(CInstall::getCompUpdateLog(), NO_LOG_TAG);
    ASSERT_EQ(CInstall::configureComponentLog("a"), 0);
    // Appends the way an installer would: the old content is read before write() truncates the
    // file, so the section mark just added is kept.
    ASSERT_TRUE(write(VREX_LOG_FILE, readAll(VREX_LOG_FILE) + "first"));
    ASSERT_EQ(CInstall::configureComponentLog("b"), 0);
    ASSERT_TRUE(write(VREX_LOG_FILE, readAll(VREX_LOG_FILE) + "second\f\x1b\tkept\r\n"));
    // Only the section opened last is returned, so "first" is absent. The form feed and the escape
    // character are dropped, while the tab, carriage return and line feed stay.
    EXPECT_EQ(CInstall::getCompUpdateLog(), LOG_ENTRY_TAG + "second\tkept\r\n");

    // A .zip ending is replaced by .log, and a doubled one goes entirely, so a.zip.zip gives
    // a.log. A name without the ending just gains .log.
    const struct
    {
        const char* file;
        const char* log;
    } names[] = {{"cp012345.zip", "cp012345.log"}, {"abc", "abc.log"}, {"a.zip.zip", "a.log"}};
    for (const auto& n : names)
    {
        // Two calls for the same component show that the second text replaces the first: the file
        // must hold "two", not "onetwo".
        ASSERT_EQ(CInstall::generateComponentLogFile(n.file, "one"), 0);
        ASSERT_EQ(CInstall::generateComponentLogFile(n.file, "two"), 0);
        EXPECT_EQ(readAll(Work + "/localhost/" + n.log), "two") << n.file;
    }
}
