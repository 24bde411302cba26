// The configure command of the installed wyn in a test host against nimo-sim:
// the BIOS program lies in the controller's blob store in numbered pieces, as
// a controller client writes them; the agent joins them, checks the signature
// with the real gpg against the maker's keys and runs the program with the
// real Python, and the task page on the controller shows the outcome.
#include "stageagent.h"

#include "hintent.h"

#include <QProcess>

#include <csignal>
#include <sys/wait.h>

using namespace stagetest;

namespace
{
const QString kTasksUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn/tasksettings");
const QString kSignatures = QStringLiteral("/opt/wyn/signature_files/");
const QString kRanMarker = QStringLiteral("/tmp/bios-program-ran");
const QString kAgentKeyring = QStringLiteral("/etc/config/wyn/configurekeys");

// Its standard output with its standard error after it.
using WynRun = CTestHost::Result;

// `wyn -configure options=BIOS` as an offline host runs it.
WynRun configureBios(CInstalledWyn& agent)
{
    CTestHost::RunOptions options;
    options.cwd = "/opt/wyn/bin";
    options.env["ORVANTE"] = "1";
    WynRun run = agent.wyn({"-configure", "options=BIOS"}, options);
    run.out += run.err;
    return run;
}

// A program that leaves a mark and ends with the exit code given; long enough
// that twelve pieces joined in the wrong order are not the same text.
QByteArray program(int exitCode)
{
    QByteArray text = "import sys\n";
    for (int i = 0; i < 24; ++i)
        text += "# line " + QByteArray::number(i) + " of the BIOS settings program\n";
    text += "open('" + kRanMarker.toUtf8() + "', 'w').write('ran')\n";
    text += "sys.exit(" + QByteArray::number(exitCode) + ")\n";
    return text;
}

class CConfigureHost
{
public:
    CStageAgent agent;

    // The agent's pages with one pending BIOS task, "python" on the path and
    // the maker's signing home and public keys at hand.
    bool prepare()
    {
        if (!agent.prepare() || !agent.start(QJsonObject(), QJsonObject(), true))
            return false;
        if (!QFile::exists(QStringLiteral("/usr/bin/python")) &&
            !QFile::link(QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/bin/python")))
            return false;
        // The build makes its own maker keys; their file names differ from build to build.
        return sh("rm -rf /tmp/maker && cp -r " WYN_BINARY_DIR "/resources/private/gnupg /tmp/maker && chmod "
                  "700 /tmp/maker && mkdir -p " +
                  kSignatures.toStdString() + " && cp " WYN_BINARY_DIR "/resources/set/*.pub " +
                  kSignatures.toStdString()) == 0 &&
               pendingTask();
    }

    bool pendingTask()
    {
        const QSharedPointer<CHIntent> task = CHIntent::toHIntentFromJson(QStringLiteral(
            "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"BIOS\",\"Order\":1,\"ProgramName\":\"/tmp/"
            "biosActuatorZIP\",\"SourceUri\":\"http://127.0.0.1/cfg.img\"},\"TaskResults\":{\"TaskState\":"
            "\"Pending\",\"MessageID\":\"\"}}}"));
        QString etag;
        return !task.isNull() &&
               agent.dataInterface->setHIntentList(CVNTOOLS_TASKSETTINGS_NS, QStringLiteral("TaskSettings"),
                                                   {task}, etag) == 0;
    }

    // The program stored in pieces under the keys, written in the order given
    // (order[i] is the number of the i-th piece written; 0 names the bare key).
    bool store(const QByteArray& text, const std::vector<int>& order)
    {
        const int pieces = int(order.size());
        const int size = (text.size() + pieces - 1) / pieces;
        for (int number : order)
        {
            const int index = number == 0 ? 0 : number - 1;
            const QString key =
                QStringLiteral("biosActuatorZIP") + (number == 0 ? QString() : QString::number(number));
            const QString path = QStringLiteral("/tmp/chunk-") + key;
            if (!writeAll(path, text.mid(index * size, size)))
                return false;
            QByteArray out;
            QString etag;
            if (agent.adapter->performZRVcalls(REST_CVNGOOEY,
                                               QStringLiteral("--write --key ") + key +
                                                   QStringLiteral(" --namespace tmp -f ") + path,
                                               out, etag, CHIntent()) != 0)
                return false;
        }
        return true;
    }

    // A detached signature of the text by the signing home, where the agent looks for it.
    static bool sign(const QByteArray& text, const std::string& home = "/tmp/maker")
    {
        const std::string signature = kSignatures.toStdString() + "biosActuatorZIP.sig";
        return writeAll(QStringLiteral("/tmp/signed.py"), text) &&
               sh("rm -f " + signature + " && gpg --batch --quiet --homedir " + home +
                  " --detach-sign --output " + signature + " /tmp/signed.py") == 0;
    }

    QJsonObject results()
    {
        return agent.page(kTasksUri)["TaskSettings"]
            .toArray()
            .at(0)
            .toObject()["Properties"]
            .toObject()["TaskResults"]
            .toObject();
    }
    std::string describe(const WynRun& run) const
    {
        std::string text = run.out;
        for (const QString& log : QDir(QStringLiteral("/var/tmp/wyn")).entryList({"*.log"}, QDir::Files))
            text += readAll(QStringLiteral("/var/tmp/wyn/") + log).right(4000).toStdString();
        return text;
    }
};
} // namespace

// Twelve pieces written out of order are joined 1, 2, ..., 10, 11, 12 (not as
// text sorts them) and run; a single numbered piece is the program itself. The
// program's exit code decides the task's state and message.
TEST(ConfigConfigure, PiecesJoinedInNumericOrderAndTheExitCodeMapped)
{
    WYN_RUN_IN_TEST_HOST();
    CConfigureHost h;
    ASSERT_TRUE(h.prepare());

    const QByteArray succeeds = program(0);
    ASSERT_TRUE(h.store(succeeds, {7, 12, 1, 10, 3, 11, 2, 9, 4, 8, 6, 5}));
    ASSERT_TRUE(CConfigureHost::sign(succeeds));
    WynRun r = configureBios(h.agent);
    EXPECT_EQ(r.exitCode, 0) << h.describe(r);
    EXPECT_TRUE(QFile::exists(kRanMarker)) << h.describe(r);
    EXPECT_EQ(h.results()["TaskState"].toString(), "Activated") << h.describe(r);
    EXPECT_EQ(h.results()["MessageID"].toString(), "Success");

    // One piece under a numbered key; the twelve of the first run are gone.
    for (int i = 1; i <= 12; ++i)
    {
        QByteArray out;
        QString etag;
        h.agent.adapter->performZRVcalls(
            REST_CVNGOOEY, QStringLiteral("--delete --key biosActuatorZIP%1 --namespace tmp").arg(i), out,
            etag, CHIntent());
    }
    QFile::remove(kRanMarker);
    ASSERT_TRUE(h.pendingTask());
    const QByteArray fails = program(4);
    ASSERT_TRUE(h.store(fails, {1}));
    ASSERT_TRUE(CConfigureHost::sign(fails));
    r = configureBios(h.agent);
    EXPECT_EQ(r.exitCode, 1) << h.describe(r);
    EXPECT_TRUE(QFile::exists(kRanMarker)) << h.describe(r);
    EXPECT_EQ(h.results()["TaskState"].toString(), "Failed") << h.describe(r);
    EXPECT_EQ(h.results()["MessageID"].toString(), "BiosSettingFailValidateSettings");
}

// A signature over other text, and a good signature by a key the maker does
// not own (its public key lying beside the signature), are both refused:
// nothing runs and the stranger's key never enters the agent's keyring.
TEST(ConfigConfigure, BadSignatureAndUntrustedKeyRefused)
{
    WYN_RUN_IN_TEST_HOST();
    CConfigureHost h;
    ASSERT_TRUE(h.prepare());
    const QByteArray text = program(0);
    ASSERT_TRUE(h.store(text, {0}));

    ASSERT_TRUE(CConfigureHost::sign(text + "# changed after signing\n"));
    WynRun r = configureBios(h.agent);
    EXPECT_EQ(r.exitCode, 1) << h.describe(r);
    EXPECT_FALSE(QFile::exists(kRanMarker));
    EXPECT_EQ(h.results()["TaskState"].toString(), "Failed") << h.describe(r);
    EXPECT_EQ(h.results()["MessageID"].toString(), "SignatureValidationFailed");

    ASSERT_EQ(sh("mkdir -p /tmp/stranger && chmod 700 /tmp/stranger && gpg --batch --quiet --homedir "
                 "/tmp/stranger --passphrase '' --pinentry-mode loopback --quick-gen-key 'Stranger "
                 "<stranger@example.invalid>' default default never && gpg --batch --quiet --homedir "
                 "/tmp/stranger --export --armor --output " +
                 kSignatures.toStdString() + "STRANGER.pub"),
              0);
    QProcess list;
    list.start(QStringLiteral("gpg"),
               {"--batch", "--homedir", "/tmp/stranger", "--with-colons", "--list-keys"});
    ASSERT_TRUE(list.waitForFinished(30000));
    const QString fingerprint =
        QString::fromLatin1(list.readAllStandardOutput()).section("\nfpr:", 1).section(':', 8, 8);
    ASSERT_FALSE(fingerprint.isEmpty());
    ASSERT_TRUE(h.pendingTask());
    ASSERT_TRUE(CConfigureHost::sign(text, "/tmp/stranger"));
    r = configureBios(h.agent);
    EXPECT_EQ(r.exitCode, 1) << h.describe(r);
    EXPECT_FALSE(QFile::exists(kRanMarker));
    EXPECT_EQ(h.results()["MessageID"].toString(), "SignatureValidationFailed") << h.describe(r);
    EXPECT_NE(sh("gpg --batch --homedir " + kAgentKeyring.toStdString() + " --no-default-keyring --keyring " +
                 kAgentKeyring.toStdString() + "/keyring.kbx --list-keys " + fingerprint.toStdString() +
                 " > /dev/null 2>&1"),
              0);
    // The maker's keys did go in: the refusal is the stranger's alone.
    EXPECT_EQ(sh("gpg --batch --homedir " + kAgentKeyring.toStdString() + " --no-default-keyring --keyring " +
                 kAgentKeyring.toStdString() +
                 "/keyring.kbx --with-colons --list-keys 2>/dev/null | grep -q '^pub'"),
              0);
}

// A program ended by a signal has no exit code: the number a process object reports for it is the
// signal's, which must not be read from the table of the program's own codes (16 is a success
// for a storage program, 9 a named failure). The task fails with its own message.
TEST(ConfigConfigure, ProgramEndedBySignalIsAFailureOfItsOwn)
{
    WYN_RUN_IN_TEST_HOST();
    CConfigureHost h;
    ASSERT_TRUE(h.prepare());
    for (int signal : {SIGKILL, 16})
    {
        SCOPED_TRACE(signal);
        QFile::remove(kRanMarker);
        ASSERT_TRUE(h.pendingTask());
        const QByteArray text = program(0).replace("sys.exit(0)\n", "import os\nos.kill(os.getpid(), " +
                                                                        QByteArray::number(signal) + ")\n");
        ASSERT_TRUE(h.store(text, {1}));
        ASSERT_TRUE(CConfigureHost::sign(text));
        const WynRun r = configureBios(h.agent);
        EXPECT_EQ(r.exitCode, 1) << h.describe(r);
        EXPECT_TRUE(QFile::exists(kRanMarker)) << h.describe(r);
        EXPECT_EQ(h.results()["TaskState"].toString(), "Failed") << h.describe(r);
        EXPECT_EQ(h.results()["MessageID"].toString(), "UnableToRunScript") << h.describe(r);
    }
}
