// The executor base's user messages and additional-message list, and the help
// and version executors.

#include "commandexecutor.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "test_cmd_util.h"
#include "versioncommandexecutor.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace
{
// Drives the executors directly and compares what reaches stdout, what lands in the run log and
// what execute() returns. The message, list and version tests run in this process, with
// CLogCapture and cmdCaptureStdout around the call. The help tests need a second process: the
// CmdHelp fixture copies the running test binary into a temporary tree, starts it filtered down to
// CmdHelpChild.Run, and cuts the executor's output out from between two markers. Environment
// variables carry the mode and the log path to the child; the end marker carries the result back.
class CProbeExecutor : public CCommandExecutor
{
public:
    CProbeExecutor(bool consoleOff, bool silent) : CCommandExecutor(consoleOff, silent, cmdUnusedFacade()) {}
    int execute() override { return 0; }
};

const QString kNotice = QStringLiteral("(C) Copyright Brennic. All rights reserved.");
const QString kVersionText = QStringLiteral("2.7.1.0 \"13\"");
const QString kVersionLine = QStringLiteral("Integrated Brennic Tools version 2.7.1.0 \"13\"");
const QString kHelpFailure = QStringLiteral("Failed to read the ../doc/OnDemandHelp.txt content");

// Reads the help text from the source tree. WYN_SOURCE_DIR must expand to a string literal, since
// it is joined to the path at compile time. A file that cannot be opened gives a null string, so
// callers assert that the text is not empty before they compare with it.
QString sourceHelpText()
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/doc/OnDemandHelp.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}
} // namespace

TEST(CmdExecutorBase, PrintUserMessage)
{
    using M = CCommandExecutor::MsgType;
    struct Case
    {
        bool consoleOff;
        bool silent;
        QString message;
        bool simplify;
        bool newline;
        // Held as int so that a row can carry 7, a value outside the four named types used here;
        // the call casts it back.
        int type;
        std::string printed;
        const char* loggedAs; // nullptr: not logged
    };
    // Simplifying turns "  two   words " into "two words"; with simplify and newline both off the
    // console gets the text exactly as given. Either switch alone stops the console output but not
    // the log line. An empty message yields neither, not even the newline that the row asks for.
    const QList<Case> cases = {
        {false, false, "  two   words ", true, true, M::Information, "two words\n", "[INFO]"},
        {false, false, "  two   words ", false, false, M::Information, "  two   words ", "[INFO]"},
        {false, false, "failed", true, true, M::Error, "failed\n", "[ERROR]"},
        {false, false, "careful", true, true, M::Warning, "careful\n", "[WARN]"},
        {false, false, "console only", true, true, M::ConsoleOnly, "console only\n", nullptr},
        {false, false, "other type", true, true, 7, "other type\n", nullptr},
        {true, false, "no console", true, true, M::Information, "", "[INFO]"},
        {false, true, "silent", true, true, M::Error, "", "[ERROR]"},
        {true, true, "quiet only", true, true, M::ConsoleOnly, "", nullptr},
        {false, false, "", true, true, M::Information, "", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message.toStdString());
        // A fresh capture for each row keeps the lines of an earlier row from satisfying this
        // row's checks.
        CLogCapture log(QString(), true);
        CProbeExecutor executor(c.consoleOff, c.silent);
        const std::string printed = cmdCaptureStdout(
            [&] { executor.printUserMessage(c.message, c.simplify, c.newline, static_cast<M>(c.type), 0); });
        EXPECT_EQ(printed, c.printed);
        if (c.loggedAs)
        {
            EXPECT_TRUE(log.has(QString(c.loggedAs))) << log.text().toStdString();
            // Without simplify the log must still hold the inner blanks, "two   words", while the
            // outer ones are not required.
            EXPECT_TRUE(log.has(c.simplify ? c.message.simplified() : c.message.trimmed()));
        }
        else
        {
            // Looks for the level tags rather than the message, which also works for the row whose
            // message is empty.
            for (const char* tag : {"[INFO]", "[WARN]", "[ERROR]", "[DEBUG]"})
                EXPECT_FALSE(log.has(tag)) << log.text().toStdString();
        }
    }
}

TEST(CmdExecutorBase, IsCommandAllowedMustBeAnswered)
{
    CProbeExecutor executor(false, false);
    try
    {
        // The probe does not override this method, so the base answers. A call that returned
        // normally would run into FAIL on the next line, and catching by hand lets the test
        // compare the exception's text.
        executor.isCommandAllowed();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "isCommandAllowed() is not implemented");
    }
}

TEST(CmdExecutorBase, AdditionalMessageList)
{
    // The flag is global to the process, so its value is kept and put back at the end. The checks
    // in between are EXPECTs, which do not leave the test early and skip the restore.
    const bool oldKyv10 = CGlobal::g_isKyv10orHigher;
    CGlobal::g_isKyv10orHigher = true;
    // Flattens each entry to one string. The ok left by the second read decides on the brackets:
    // an entry with arguments becomes "id(a,b)", one without the member stays "id", and one with
    // an empty list would show as "id()", which no expected list contains.
    auto ids = [](const QList<QSharedPointer<CHIntent>>& list)
    {
        QStringList out;
        for (const QSharedPointer<CHIntent>& entry : list)
        {
            bool ok = false;
            QString id = entry->gs("MessageID", ok);
            const QStringList args = entry->gsl("MessageArgs", ok);
            if (ok)
                id += "(" + args.join(',') + ")";
            out << id;
        }
        return out;
    };
    // Twelve equal codes are two more than the list has places for, so the result must stop at
    // ten.
    QList<RetCode> twelve;
    for (int i = 0; i < 12; ++i)
        twelve << 33;
    // Codes beyond the tenth place are dropped.
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << "WYN.2.7.1.Success";
    EXPECT_EQ(ids(CCommandExecutor::buildAdditionalMessageList({}, twelve, {}, {})), expected);
    // The controller's and the engine's identifiers come first and take two places.
    expected = QStringList{"Base.1.0.Busy", "WYN.2.7.1.Engine"};
    // Two identifiers and eight codes fill the ten places, so four of the twelve codes fall away
    // here.
    for (int i = 0; i < 8; ++i)
        expected << "WYN.2.7.1.Success";
    EXPECT_EQ(
        ids(CCommandExecutor::buildAdditionalMessageList("Base.1.0.Busy", twelve, {}, "WYN.2.7.1.Engine")),
        expected);
    // Arguments go with the code at their position; fillers are empty.
    {
        CLogCapture log(QString(), true);
        // With no controller identifier the engine's moves up to the first place instead of
        // leaving a gap. Code 33 is paired with the empty arguments and 110 with "a.zip,b.zip", by
        // index. One identifier and two codes leave seven fillers to make ten.
        const QList<QSharedPointer<CHIntent>> list =
            CCommandExecutor::buildAdditionalMessageList({}, {33, 110}, {{}, {"a.zip,b.zip"}}, "X.1.Engine");
        EXPECT_EQ(ids(list), QStringList({"X.1.Engine", "WYN.2.7.1.Success",
                                          "WYN.2.7.1.FailedDependencyComponent(a.zip,b.zip)", "", "", "", "",
                                          "", "", ""}));
        EXPECT_TRUE(log.has("TARQadditionalMessageID = X.1.Engine"));
        EXPECT_TRUE(log.has("additionalMessageID = WYN.2.7.1.FailedDependencyComponent"));
    }
    // With the flag off, the same code 33 comes out with "CVN" in front of its identifier.
    CGlobal::g_isKyv10orHigher = false;
    EXPECT_EQ(ids(CCommandExecutor::buildAdditionalMessageList({}, {33}, {}, {})).at(0),
              QStringLiteral("CVNWYN.2.7.1.Success"));
    CGlobal::g_isKyv10orHigher = oldKyv10;
}

TEST(CmdVersion, OutputAndLog)
{
    struct Case
    {
        bool consoleOff;
        bool silent;
        bool shortVersion;
        QString printed;
    };
    // The short form prints the bare version without notice or sentence. The last two rows cover
    // each output switch, once with the long form and once with the short one.
    const QList<Case> cases = {
        {false, false, false, kNotice + "\n" + kVersionLine + "\n"},
        {false, false, true, kVersionText + "\n"},
        {true, false, false, ""},
        {false, true, true, ""},
    };
    EXPECT_EQ(kVersionText.size(), 12);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.printed.toStdString());
        CLogCapture log(QString(), true);
        CVersionCommandExecutor version(c.consoleOff, c.silent, cmdUnusedFacade(), c.shortVersion);
        EXPECT_TRUE(version.isCommandAllowed());
        // Starts at a value that execute() is not expected to give, so the check for 0 depends on
        // the assignment in the lambda.
        int result = -1;
        const std::string printed = cmdCaptureStdout([&] { result = version.execute(); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed, c.printed.toStdString());
        // Whatever reaches the console, the lines are logged.
        EXPECT_EQ(log.has(kNotice), !c.shortVersion);
        EXPECT_TRUE(log.has(c.shortVersion ? kVersionText : kVersionLine));
    }
}

// The help executor looks for its text beside the program's own folder, so the
// test runs a copy of this program from a folder "bin" with "doc" beside it.
// The child half runs only when the parent asks for it.
TEST(CmdHelpChild, Run)
{
    // An ordinary run of the whole suite has no such variable and leaves here, before an
    // application object or the global logger is touched.
    const QByteArray mode = qgetenv("WYN_CMD_HELP_CHILD");
    if (mode.isEmpty())
        GTEST_SKIP() << "runs as the child of CmdHelp tests";
    // QCoreApplication keeps references to argc and argv, so they must outlive it; static storage
    // ensures that. The name is an array because argv needs writable characters.
    static int argc = 1;
    static char name[] = "test_agent";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CLogger logger;
    logger.initialize();
    const QString logPath = QString::fromLocal8Bit(qgetenv("WYN_CMD_HELP_LOG"));
    logger.registerLogFile(logPath, QStringLiteral("test"));
    // The logger must be initialized and have its file before it is published here, and be
    // published before the executor runs, or the parent would find no log to check.
    CGlobal::gp_logger = &logger;
    CGlobal::g_gLogFilepath = logPath;
    // Any other mode, such as "console", leaves both switches off.
    CHelpCommandExecutor help(mode == "consoleoff", mode == "silent", cmdUnusedFacade());
    EXPECT_TRUE(help.isCommandAllowed());
    // The markers carry no newline of their own, so the parent can compare the executor's output
    // byte for byte and ignore what the test framework prints around it. Flushing on both sides of
    // execute() keeps the order right when stdout is a buffered pipe.
    fputs("<<<BEGIN>>>", stdout);
    fflush(stdout);
    const int result = help.execute();
    fflush(stdout);
    // The result travels in the marker because the process's exit code is already used for the
    // outcome of the child's own expectations.
    printf("<<<END %d>>>", result);
    fflush(stdout);
    // The logger is a local object, so the global pointer is cleared before it goes out of scope.
    CGlobal::gp_logger = nullptr;
    logger.unregisterLogFile(logPath);
}

// Gives each test its own temporary tree, removed with m_root. SetUp makes only "bin"; the "doc"
// folder appears when a test calls writeHelp().
class CmdHelp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(m_root.filePath("bin")));
        m_program = m_root.filePath("bin/test_agent");
        // On Linux this path names the binary that is running, so the child has the same tests and
        // executors as the parent. The owner's execute right is then set explicitly, as the copy
        // has to be started.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/proc/self/exe"), m_program));
        ASSERT_TRUE(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void writeHelp(const QByteArray& text)
    {
        ASSERT_TRUE(QDir().mkpath(m_root.filePath("doc")));
        QFile f(m_root.filePath("doc/OnDemandHelp.txt"));
        // Truncate lets a second call replace an earlier text. The file is closed on return, so
        // the text is on disk before a child starts.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Runs the child from another folder; gives back what the executor printed
    // and its result, and the run log in log.
    std::string runHelp(const char* mode, int& result, QString& log)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WYN_CMD_HELP_CHILD", mode);
        env.insert("WYN_CMD_HELP_LOG", m_root.filePath("help.log"));
        child.setProcessEnvironment(env);
        // From "/" a lookup of "../doc" relative to the working folder would miss the temporary
        // tree, so the text can be found only by way of the program's own folder.
        child.setWorkingDirectory("/");
        // A test may run the child several times; without this, lines of an earlier run could
        // satisfy the log checks of a later one.
        QFile::remove(m_root.filePath("help.log"));
        child.start(m_program, {"--gtest_filter=CmdHelpChild.Run"});
        EXPECT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const int begin = out.indexOf("<<<BEGIN>>>");
        const int end = out.indexOf("<<<END ");
        result = -1;
        // Also catches a child that skipped its test or matched none: it exits with 0 but prints
        // no markers. The result then stays -1.
        if (begin < 0 || end < begin)
        {
            ADD_FAILURE() << out.toStdString();
            return std::string();
        }
        // "<<<END " is 7 characters long. With the marker at 50 in "<<<END 1>>>", the number
        // starts at 57 and ">>>" stands at 58, so the length is 58 - 50 - 7 = 1.
        result = out.mid(end + 7, out.indexOf(">>>", end) - end - 7).toInt();
        QFile f(m_root.filePath("help.log"));
        log = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        // The begin marker is 11 characters long, so the text starts at begin + 11 and runs up to
        // the end marker.
        return out.mid(begin + 11, end - begin - 11).toStdString();
    }

    QTemporaryDir m_root;
    QString m_program;
};

TEST_F(CmdHelp, PrintsTheTextBesideTheProgram)
{
    const QString text = sourceHelpText();
    ASSERT_FALSE(text.isEmpty());
    writeHelp(text.toUtf8());
    int result = -1;
    QString log;
    EXPECT_EQ(runHelp("console", result, log), (kNotice + "\n" + text + "\n").toStdString());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.contains(kNotice));
    // The help text itself is never logged.
    EXPECT_FALSE(log.contains("Usage: wyn")) << log.toStdString();

    // Silent mode keeps the result and the logged notice and drops only the console output.
    EXPECT_EQ(runHelp("silent", result, log), "");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.contains(kNotice));
}

TEST_F(CmdHelp, EmptyAndMissingHelpFile)
{
    int result = -1;
    QString log;
    // An empty file counts as read: the result is 0 and no blank line follows the notice.
    writeHelp(QByteArray());
    EXPECT_EQ(runHelp("console", result, log), (kNotice + "\n").toStdString());
    EXPECT_EQ(result, 0);

    // Only the file goes and the folder stays. A missing text gives the result 1, with the failure
    // message after the notice.
    ASSERT_TRUE(QFile::remove(m_root.filePath("doc/OnDemandHelp.txt")));
    EXPECT_EQ(runHelp("console", result, log), (kNotice + "\n" + kHelpFailure + "\n").toStdString());
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log.contains(kHelpFailure));

    EXPECT_EQ(runHelp("consoleoff", result, log), "");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log.contains(kNotice));
    EXPECT_TRUE(log.contains(kHelpFailure));
}

TEST(CmdHelpText, NamesEveryCommandAndPrefersThePasswordPrompt)
{
    const QString text = sourceHelpText();
    ASSERT_FALSE(text.isEmpty());
    for (const char* word : {"help",
                             "?",
                             "status",
                             "stage",
                             "deploy",
                             "deployreboot",
                             "set",
                             "importconfig",
                             "exportconfig",
                             "register",
                             "deregister",
                             "clearstaging",
                             "activate",
                             "stop",
                             "start",
                             "version",
                             "deployfinish",
                             "verify",
                             "isselfupdate",
                             "configure",
                             "importkeys",
                             "importconfigfromxpk",
                             "clearnimocreds",
                             "addcertificate",
                             "clearcertificate"})
    {
        // The character after the word must be a blank, a comma or a line end, so "-deployreboot"
        // does not count as "-deploy". Escaping matters for "?", which would otherwise act as a
        // quantifier.
        const QString usage = QStringLiteral("-") + word;
        EXPECT_TRUE(text.contains(QRegularExpression(QRegularExpression::escape(usage) + "[ ,\\n]"))) << word;
    }
    // The user name alone, with the password asked at the console, comes first.
    const int alone = text.indexOf("nimousername=USER ");
    // Finds the first mention in any case. If there were none, -1 would fail the comparison below,
    // since alone is at least 0.
    const int password = text.indexOf("nimopassword=", 0, Qt::CaseInsensitive);
    ASSERT_GE(alone, 0);
    EXPECT_LT(alone, password);
    EXPECT_TRUE(text.contains("Provide Nimo password for Nimo username: "));
}
