// Log gathering: which script runs where with which switches, the archive's
// new name, the history of six, and the failures that make no archive.

#include "test_engine_util.h"

#include "testhost.h"

#include <sys/stat.h>
#include <utime.h>

using engtest::writeAll;

namespace
{
// A script that notes its folder and arguments and makes the named archive.
QByteArray gatherScript(const char* archive)
{
    // The archive is made empty in the script's working folder and its name printed after another
    // line, so the gathering has to pick the name out of the output. ran.txt lands in the same
    // folder and records where the script ran and with which arguments.
    return QByteArray("#!/bin/sh\necho \"$(pwd) $*\" > ran.txt\n: > '") + archive +
           "'\necho 'packing'\necho '" + archive + "'\n";
}
} // namespace

class EngineLogs : public EngineTest
{
protected:
    bool gather(const char* operation, bool useEngineScript, bool keepCopy, bool agentLogs, bool debugDir,
                QString& archive, int limitMs = 30000)
    {
        // The first argument is the folder of the agent's own script, used when the engine's is
        // not asked for. The two switches follow the archive here but precede it in gather(), so
        // take care when changing either order.
        return CCVNTARQAdapter::gatherLogsFrom(path("bin"), limitMs, QLatin1String(operation),
                                               useEngineScript, keepCopy, engineFolder(), archive, agentLogs,
                                               debugDir);
    }
    QString history(const QString& name = QString()) const
    {
        return path("work/logs") + (name.isEmpty() ? QString() : "/" + name);
    }
};

TEST_F(EngineLogs, ScriptChoiceSwitchesAndNewName)
{
    // The gathering makes the engine's temporary folder at its fixed path: in a host of its own.
    WYN_RUN_IN_TEST_HOST();
    const QString engineScript = QDir(engineFolder()).filePath("gatherlogs.sh");
    const QString ownScript = path("bin/gatherlogs.sh");
    QString archive = "unchanged";
    // A failure leaves the caller's archive name as it was, which the preset text makes visible.
    EXPECT_FALSE(gather("Stage", true, false, false, false, archive)) << "no script anywhere";
    EXPECT_EQ(archive, "unchanged");
    EXPECT_TRUE(log().has("Unable to collect logs ; gatherlogs file doesn't exist \n"));

    ASSERT_TRUE(writeAll(engineScript, gatherScript("TARQ_WYN_Logs_1_2.tar.gz"), true));
    EXPECT_FALSE(gather("Stage", false, false, false, false, archive))
        << "the engine's script was not asked for";
    // With both switches on, the script gets the debug folder first and -wynlogs last. It runs in
    // the engine folder, and the archive it makes there is renamed with the operation in front.
    ASSERT_TRUE(gather("Deploy", true, false, true, true, archive));
    EXPECT_EQ(archive, QDir(engineFolder()).absoluteFilePath("Deploy_TARQ_WYN_Logs_1_2.tar.gz"));
    EXPECT_TRUE(QFileInfo::exists(archive));
    EXPECT_EQ(engtest::readAll(QDir(engineFolder()).filePath("ran.txt")).trimmed(),
              (QDir(engineFolder()).absolutePath() + " --debuglogdir " + QDir(path("work")).canonicalPath() +
               "/tarq -wynlogs")
                  .toUtf8());

    ASSERT_TRUE(writeAll(ownScript, gatherScript("CVNTARQ_Logs_9.zip"), true));
    // Without a work folder the debug folder falls back to the engine folder, as DEBUGLOGDIR does
    // in the input file. The engine's script is still present, but the flag is false, so the one
    // in bin runs, in its own folder, and leaves its archive there.
    CGlobal::g_tmpDir = QDir(path("missing"));
    ASSERT_TRUE(gather("Offline", false, false, false, true, archive));
    EXPECT_EQ(archive, QDir(path("bin")).absoluteFilePath("Offline_CVNTARQ_Logs_9.zip"));
    EXPECT_EQ(engtest::readAll(path("bin/ran.txt")).trimmed(),
              (QDir(path("bin")).absolutePath() + " --debuglogdir " + engineFolder() + "/tarq").toUtf8());
}

TEST_F(EngineLogs, FailuresMakeNoArchive)
{
    WYN_RUN_IN_TEST_HOST();
    const QString engineScript = QDir(engineFolder()).filePath("gatherlogs.sh");
    struct Case
    {
        QByteArray body;
        const char* line;
    };
    // The second name has a known beginning and ending but climbs out of the folder; it is refused
    // with the same message as no name at all. In the third script exec puts sleep in the place of
    // the shell, so ending the process ends the sleep and leaves no child behind.
    const Case cases[] = {
        {"#!/bin/sh\necho 'no archive made'\n", "Error while locating logs file \n"},
        {"#!/bin/sh\necho 'TARQ_WYN_Logs_/../../escape.tar.gz'\n", "Error while locating logs file \n"},
        {"#!/bin/sh\nexec sleep 30\n", "Error while running gatherlogs process"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(writeAll(engineScript, c.body, true));
        QString archive = "unchanged";
        // The limit of 500 ms is far below the 30 seconds of the sleeping script, so that case
        // ends by the time limit.
        EXPECT_FALSE(gather("Verify", true, true, false, false, archive, 500)) << c.body.constData();
        EXPECT_EQ(archive, "unchanged");
        EXPECT_TRUE(log().has(QLatin1String(c.line))) << c.line;
    }
    // A failing exit status with an archive name is a success.
    ASSERT_TRUE(writeAll(engineScript, gatherScript("TARQ_WYN_Logs_3.tar.gz") + "exit 4\n", true));
    QString archive;
    EXPECT_TRUE(gather("Verify", true, false, false, false, archive));
}

// The archive just made is kept whatever its ending or prefix, and the
// history keeps the six newest.
TEST_F(EngineLogs, HistoryOfSix)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(QDir().mkpath(history()));
    const time_t now = time(nullptr);
    for (int i = 1; i <= 7; ++i)
    {
        const QString old = history(QStringLiteral("Stage_TARQ_WYN_Logs_old%1.tar.gz").arg(i));
        ASSERT_TRUE(writeAll(old, "old"));
        // utime counts whole seconds, so the files are set one second apart: old1 is the oldest,
        // old7 the newest, and the archive made below is newer than them all.
        struct utimbuf times = {now - 1000 + i, now - 1000 + i};
        ::utime(QFile::encodeName(old).constData(), &times);
    }
    ASSERT_TRUE(writeAll(history("unrelated.txt"), "kept"));
    const QString engineScript = QDir(engineFolder()).filePath("gatherlogs.sh");
    ASSERT_TRUE(writeAll(engineScript, gatherScript("TARQ_WYN_Logs_new.zip"), true));
    QString archive;
    ASSERT_TRUE(gather("Deploy", true, true, false, false, archive));
    EXPECT_FALSE(QFileInfo::exists(archive)) << "moved into the history";
    const QStringList kept = QDir(history()).entryList(QDir::Files, QDir::Name);
    // Seven old archives and the new one make eight, so the two oldest, old1 and old2, go.
    // unrelated.txt is neither counted nor removed. The list is in name order, not in order of
    // age.
    EXPECT_EQ(kept, QStringList({"Deploy_TARQ_WYN_Logs_new.zip", "Stage_TARQ_WYN_Logs_old3.tar.gz",
                                 "Stage_TARQ_WYN_Logs_old4.tar.gz", "Stage_TARQ_WYN_Logs_old5.tar.gz",
                                 "Stage_TARQ_WYN_Logs_old6.tar.gz", "Stage_TARQ_WYN_Logs_old7.tar.gz",
                                 "unrelated.txt"}));
    EXPECT_TRUE(log().has(QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(history())));
}

// Archives of every kind the history keeps count together: the engine's other name
// ("CVNTARQ_Logs_") is trimmed like the rest.
TEST_F(EngineLogs, HistoryOfSixOfEveryKind)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(QDir().mkpath(history()));
    const time_t now = time(nullptr);
    // The position sets the age, so a is the oldest and g the newest. Five of these have the
    // CVNTARQ_Logs_ name and two the other. Counted by kind, even the new archive would bring the
    // first only to six and nothing would be trimmed; counted together there are eight, and a and
    // b have to go.
    const QStringList old = {"Stage_CVNTARQ_Logs_a.zip",     "Verify_CVNTARQ_Logs_b.tar.gz",
                             "Stage_TARQ_WYN_Logs_c.tar.gz", "Deploy_CVNTARQ_Logs_d.zip",
                             "Stage_CVNTARQ_Logs_e.tar.gz",  "Stage_TARQ_WYN_Logs_f.zip",
                             "Offline_CVNTARQ_Logs_g.tar.gz"};
    for (int i = 0; i < old.size(); ++i)
    {
        ASSERT_TRUE(writeAll(history(old[i]), "old"));
        struct utimbuf times = {now - 1000 + i, now - 1000 + i};
        ::utime(QFile::encodeName(history(old[i])).constData(), &times);
    }
    const QString engineScript = QDir(engineFolder()).filePath("gatherlogs.sh");
    ASSERT_TRUE(writeAll(engineScript, gatherScript("CVNTARQ_Logs_new.zip"), true));
    QString archive;
    ASSERT_TRUE(gather("Deploy", true, true, false, false, archive));
    const QStringList kept = QDir(history()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(kept, QStringList({"Deploy_CVNTARQ_Logs_d.zip", "Deploy_CVNTARQ_Logs_new.zip",
                                 "Offline_CVNTARQ_Logs_g.tar.gz", "Stage_CVNTARQ_Logs_e.tar.gz",
                                 "Stage_TARQ_WYN_Logs_c.tar.gz", "Stage_TARQ_WYN_Logs_f.zip"}));
}

// The stand-in engine's own script, through the seam the offline upload uses.
TEST_F(EngineLogs, StandInScript)
{
    WYN_RUN_IN_TEST_HOST();
    // QFile::copy carries the permissions over, so the script's mode in the source tree is the one
    // it has here.
    ASSERT_TRUE(QFile::copy(WYN_SOURCE_DIR "/sim/tarq/gatherlogs.sh",
                            QDir(engineFolder()).filePath("gatherlogs.sh")));
    ASSERT_TRUE(QDir().mkpath("/var/log/tarq"));
    ASSERT_TRUE(writeAll("/var/log/tarq/tarq_debug.log", "engine line\n"));
    QString archive;
    ASSERT_TRUE(gather("Stage", true, true, false, true, archive));
    const QStringList kept =
        QDir(history()).entryList(QStringList() << "Stage_TARQ_WYN_Logs_*.tar.gz", QDir::Files);
    // This has to be an ASSERT, because first() below must not be called on an empty list.
    ASSERT_EQ(kept.size(), 1);
    EXPECT_GT(QFileInfo(history(kept.first())).size(), 0);
    const QByteArray calls = engtest::readAll("/var/log/wyn-sim/tarq/gatherlogs");
    // The record ends each argument with the separator character 037. Matching it on both sides
    // pins the whole argument, so a longer path that merely begins the same way would not pass.
    EXPECT_TRUE(
        calls.contains("--debuglogdir\037" + QDir(path("work")).canonicalPath().toUtf8() + "/tarq\037"));
}
