// The component operations of the stage executor on real folders: removal of
// what does not apply, the copy of what does, the free-space rule, the
// signature files, the download before the dry run and the self-update
// decision.
#include "test_stage_util.h"

using namespace stagetest;

namespace
{
const QString kStage = QStringLiteral("/var/tmp/stage-unit/staging");
const QString kBundle = QStringLiteral("/var/tmp/stage-unit/bundle");

// df answers for the staging folder: this many bytes available.
void answerFreeSpace(quint64 bytes)
{
    const QString answer = QStringLiteral("/etc/wyn-sim/answers/df/pattern/0001/");
    touch(answer + "pattern", "-P *");
    touch(answer + "status", "0");
    touch(answer + "out", QStringLiteral("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                         "/dev/root 99999999 1 %1 1% /\n")
                              .arg(bytes / 1024)
                              .toUtf8());
}

QList<QSharedPointer<CHIntent>> components(const QStringList& files)
{
    QList<QSharedPointer<CHIntent>> list;
    for (const QString& f : files)
        list << component(f);
    return list;
}
} // namespace

TEST_F(StageTest, RemovalKeepsWhatBelongsToAnApplicableComponent)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    struct Case
    {
        const char* name;
        QStringList present;
        QStringList applicable;
        QStringList left;
    } cases[] = {
        {"nothing to delete", {"gatherlogs.sh"}, {"a.rpm"}, {"gatherlogs.sh"}},
        {"prefix keeps its package, signature, folder and a longer name",
         {"abc.rpm", "abc.compsig", "abc_conf", "abcd.rpm", "zz.rpm", "zz_conf", "zz.compsig"},
         {"abc.rpm"},
         {"abc.compsig", "abc.rpm", "abc_conf", "abcd.rpm"}},
        {"scexe loses six characters",
         {"x.scexe", "xy.scexe", "y.scexe"},
         {"x.scexe"},
         {"x.scexe", "xy.scexe"}},
        {"engine signature files stay",
         {"tarq_linux64.compsig", "tarq_aggr_linux64.compsig", "tarq_linux64.hash", "q.rpm"},
         {"a.rpm"},
         {"tarq_aggr_linux64.compsig", "tarq_linux64.compsig", "tarq_linux64.hash"}},
        {"empty list keeps everything", {"q.rpm"}, {}, {"q.rpm"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QDir(kStage).removeRecursively();
        for (const QString& name : c.present)
            touch(name.endsWith("_conf") ? kStage + "/" + name + "/config.xml" : kStage + "/" + name);
        QList<QSharedPointer<CHIntent>> list = components(c.applicable);
        EXPECT_EQ(executor()->removeInApplicableComponents(kStage, list), 0);
        EXPECT_EQ(entries(kStage), c.left);
        EXPECT_EQ(list.size(), c.applicable.size());
    }
}

TEST_F(StageTest, FreeSpaceRulesAtTheirBoundaries)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QDir(kBundle).removeRecursively();
    touch(kBundle + "/a.rpm", QByteArray(1024, 'a'));
    touch(kBundle + "/x64/nested_b1.txt", QByteArray(2304, 'b')); // the sum plus the margin in whole KiB
    QDir().mkpath(kStage);
    auto stage = executor();

    // Components: twice their size, exactly (a missing file counts 0).
    unsigned long long required = 7;
    answerFreeSpace(2048);
    EXPECT_TRUE(stage->checkFreeSpaceComp(kBundle, {"a.rpm", "missing.rpm"}, kStage, required));
    EXPECT_EQ(required, 7u);
    answerFreeSpace(1024);
    EXPECT_FALSE(stage->checkFreeSpaceComp(kBundle, {"a.rpm"}, kStage, required));
    EXPECT_EQ(required, 2048u);

    // The engine: twice its files at every depth, plus the margin.
    const unsigned long long engine = 2 * (1024 + 2304) + CStageCommandExecutor::kEngineSpaceMargin;
    answerFreeSpace(engine);
    required = 7;
    EXPECT_TRUE(stage->checkFreeSpaceCVNTARQ(kBundle, {"a.rpm", "*_b*.txt"}, kStage, required));
    EXPECT_EQ(required, 7u);
    answerFreeSpace(engine - 1024);
    EXPECT_FALSE(stage->checkFreeSpaceCVNTARQ(kBundle, {"a.rpm", "*_b*.txt"}, kStage, required));
    EXPECT_EQ(required, engine);

    // Free space that cannot be learned lets the stage go on.
    const QString answer = QStringLiteral("/etc/wyn-sim/answers/df/pattern/0001/");
    touch(answer + "status", "1");
    EXPECT_TRUE(stage->checkFreeSpaceCVNTARQ(kBundle, {"a.rpm"}, kStage, required));
}

TEST_F(StageTest, CopyOfTheApplicableComponents)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QDir(kBundle).removeRecursively();
    QDir(kStage).removeRecursively();
    for (const char* f : {"a-1.0.x86_64.rpm", "a-1.0.x86_64.compsig", "a-1.0.x86_64-b.compsig", "fw.scexe",
                          "wyn-2.7.0-1.linux.x86_64.rpm", "wyn-2.7.0-1.linux.x86_64.compsig", "bp001.xml"})
        touch(kBundle + "/" + f);
    touch(kBundle + "/a-1.0.x86_64_conf/sub/config.xml");
    touch(kBundle + "/fw.scexe_conf/config.xml");
    touch(kStage + "/bp001.xml", "old");

    // The agent's own package without the self-update flag: copied, nothing more.
    QList<QSharedPointer<CHIntent>> list =
        components({"a-1.0.x86_64.rpm", "fw.scexe", "wyn-2.7.0-1.linux.x86_64.rpm"});
    bool selfUpdate = false;
    bool found = true;
    EXPECT_EQ(executor()->copyApplicableComponents(list, kStage, kBundle, "wyn-2.7.0-1.linux.x86_64.rpm",
                                                   selfUpdate, found),
              0);
    EXPECT_EQ(entries(kStage), QStringList({"a-1.0.x86_64-b.compsig", "a-1.0.x86_64.compsig",
                                            "a-1.0.x86_64.rpm", "a-1.0.x86_64_conf", "bp001.xml", "fw.scexe",
                                            "fw.scexe_conf", "wyn-2.7.0-1.linux.x86_64.rpm"}));
    EXPECT_TRUE(QFileInfo::exists(kStage + "/a-1.0.x86_64_conf/sub/config.xml"));
    EXPECT_EQ(QFile(kStage + "/bp001.xml").size(), 1) << "the baseline file is replaced";
    EXPECT_TRUE(log().has("Granular status Args are : a-1.0.x86_64.rpm,fw.scexe"));

    // A package already there (or missing) ends the walk; the baseline file still comes.
    QDir(kStage).removeRecursively();
    touch(kStage + "/fw.scexe");
    list = components({"a-1.0.x86_64.rpm", "fw.scexe", "gone.rpm"});
    EXPECT_EQ(executor()->copyApplicableComponents(list, kStage, kBundle, QString(), selfUpdate, found), 44);
    EXPECT_TRUE(QFileInfo::exists(kStage + "/bp001.xml"));
    EXPECT_FALSE(QFileInfo::exists(kStage + "/gone.rpm"));

    // A name of the engine's report that is no plain file name is never copied.
    QDir(kStage).removeRecursively();
    list = components({"../outside.rpm"});
    EXPECT_EQ(executor()->copyApplicableComponents(list, kStage, kBundle, QString(), selfUpdate, found), 44);
    EXPECT_TRUE(log().has("Component file name [../outside.rpm] of the engine's report is refused"));

    // Without a baseline file there is nothing to stage from.
    QFile::remove(kBundle + "/bp001.xml");
    QDir(kStage).removeRecursively();
    list = components({"a-1.0.x86_64.rpm"});
    EXPECT_EQ(executor()->copyApplicableComponents(list, kStage, kBundle, QString(), selfUpdate, found), 44);
}

TEST_F(StageTest, DownloadBeforeTheDryRun)
{
    WYN_RUN_IN_TEST_HOST();
    start(R"({"RequestStatus":"Staging","InstallSet":[{"InstallComponent":"A.rpm"},{"Other":1},
              {"InstallComponent":"a.RPM"},{"InstallComponent":"b.scexe"}]})");
    QDir(kBundle).removeRecursively();
    QDir(kStage).removeRecursively();
    for (const char* f : {"A.rpm", "b.scexe", "c.rpm", "X.RPM", ".hidden.rpm", "bp9.xml", "a.compsig"})
        touch(kBundle + "/" + f);
    touch(kBundle + "/one_conf/c.xml");
    answerFreeSpace(1 << 30);

    // Direct deployment: the install set, each name once, as records.
    QList<QSharedPointer<CHIntent>> list;
    QStringList discovery;
    bool activated = false;
    EXPECT_EQ(executor()->downloadComponents(kBundle, kStage, list, discovery, true, false, activated), 33);
    EXPECT_FALSE(activated);
    ASSERT_EQ(list.size(), 2);
    bool ok = false;
    EXPECT_EQ(list.at(0)->getStringMember("filename", ok), "A.rpm");
    EXPECT_EQ(entries(kStage), QStringList({"A.rpm", "b.scexe", "bp9.xml", "one_conf"}));

    // The whole bundle: every package (any case), never a hidden one.
    QDir(kStage).removeRecursively();
    list.clear();
    EXPECT_EQ(executor()->downloadComponents(kBundle, kStage, list, discovery, false, true, activated), 33);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(entries(kStage), QStringList({"A.rpm", "X.RPM", "bp9.xml", "c.rpm", "one_conf"}));

    // Not enough room: the detail names the folder and twice the bytes.
    QDir(kStage).removeRecursively();
    answerFreeSpace(0);
    EXPECT_EQ(executor()->downloadComponents(kBundle, kStage, list, discovery, false, true, activated), 37);
    EXPECT_EQ(settings().value("MessageID").toString(), "InsufficientDiskSpace");
    EXPECT_EQ(additionalArgs().value(0), QJsonArray({kStage, "6"}));

    // Nothing in the bundle: up to date.
    QDir(kBundle).removeRecursively();
    QDir().mkpath(kBundle);
    EXPECT_EQ(executor()->downloadComponents(kBundle, kStage, list, discovery, false, false, activated), 33);
    EXPECT_TRUE(activated);
    EXPECT_EQ(settings().value("RequestStatus").toString(), "Activated");
}

// A direct deployment of "a.rpm" from a bundle whose self-discovery list names "a.b.rpm": the
// leftovers of the discovery go, with "a.b.rpm"'s own configuration folder ("a.b_conf", where the
// engine reads it), and the deployed component keeps its configuration ("a_conf", the name "a.b.rpm"
// has up to its first ".").
TEST_F(StageTest, DiscoveryLeftoversLeaveAnotherComponentsConfiguration)
{
    WYN_RUN_IN_TEST_HOST();
    start(R"({"RequestStatus":"Staging","InstallSet":[{"InstallComponent":"a.rpm"}]})");
    QDir(kBundle).removeRecursively();
    QDir(kStage).removeRecursively();
    for (const char* f : {"a.rpm", "a.b.rpm", "bp9.xml", "a_conf/config.xml", "a.b_conf/config.xml"})
        touch(kBundle + "/" + f);
    answerFreeSpace(1 << 30);
    QList<QSharedPointer<CHIntent>> list;
    QStringList discovery{"a.b.rpm"};
    bool activated = false;
    ASSERT_EQ(executor()->downloadComponents(kBundle, kStage, list, discovery, true, false, activated), 33);
    ASSERT_EQ(entries(kStage), QStringList({"a.b_conf", "a.rpm", "a_conf", "bp9.xml"}));
    touch(kStage + "/a.b.rpm");
    executor()->removeDiscoveryLeftovers(kStage, discovery);
    EXPECT_EQ(entries(kStage), QStringList({"a.rpm", "a_conf"}));
    EXPECT_TRUE(QFileInfo::exists(kStage + "/a_conf/config.xml"));
    EXPECT_EQ(CStageCommandExecutor::configurationFolderOf("a.b.rpm"), "a.b_conf");
    EXPECT_EQ(CStageCommandExecutor::configurationFolderOf("fw.scexe"), "fw.scexe_conf");
}

TEST_F(StageTest, SignatureFilesOfComponents)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QDir(kBundle).removeRecursively();
    QDir(kStage).removeRecursively();
    QDir().mkpath(kStage);
    for (const char* f : {"a-1.0.rpm", "a-1.0.compsig", "a-1.0-b.compsig", "z.compsig"})
        touch(kBundle + "/" + f);
    auto stage = executor();
    EXPECT_TRUE(stage->copyCompsigFiles(kBundle, kStage, {"a-1.0.rpm"}));
    EXPECT_EQ(entries(kStage), QStringList({"a-1.0-b.compsig", "a-1.0.compsig"}));
    EXPECT_FALSE(stage->copyCompsigFiles(kBundle, kStage, {"a-1.0.rpm"})) << "never overwrites";
    EXPECT_TRUE(stage->copyCompsigFiles(kBundle, kStage, {"none.rpm"}));
    EXPECT_TRUE(log().has("No components have compsig files"));
}

TEST_F(StageTest, SelfUpdateDecision)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    auto stage = executor();
    struct Case
    {
        const char* file;
        bool agent;
        bool allowed;
    } cases[] = {
        {"wyn-2.8.0-12.linux.x86_64.rpm", true, true},
        {"WYN-3.0.0-1.linux.x86_64.rpm", true, true},
        {"wyn-2.7.2-1.linux.x86_64.rpm", true, true},
        {"wyn-2.7.0-99.linux.x86_64.rpm", true, false},
        {"wyn-tools.rpm", true, false},
        {"tool-a-1.0-1.noarch.rpm", false, false},
        // Not a file name in the staging folder: never the agent's update, however high its version.
        {"../wyn-2.8.0-12.linux.x86_64.rpm", true, false},
        {"sub/wyn-2.8.0-12.linux.x86_64.rpm", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        bool agent = false;
        EXPECT_EQ(stage->isSelfUpdateAllowed(kStage, c.file, agent), c.allowed);
        EXPECT_EQ(agent, c.agent);
    }

    // Refused: the package leaves the folder and the list, the flags drop.
    QDir(kStage).removeRecursively();
    touch(kStage + "/wyn-2.6.0-1.linux.x86_64.rpm");
    touch(kStage + "/a.rpm");
    QList<QSharedPointer<CHIntent>> list = components({"a.rpm", "wyn-2.6.0-1.linux.x86_64.rpm"});
    bool selfUpdate = true;
    bool found = true;
    QString name;
    EXPECT_FALSE(stage->selfUpgradeCalculate(selfUpdate, name, list, kStage, found));
    EXPECT_FALSE(selfUpdate);
    EXPECT_FALSE(found);
    EXPECT_EQ(name, "wyn-2.6.0-1.linux.x86_64.rpm");
    EXPECT_EQ(entries(kStage), QStringList({"a.rpm"}));
    EXPECT_EQ(list.size(), 1);

    // A name from the controller's page is only ever a file of the staging folder.
    touch("/var/tmp/stage-unit/outside.rpm");
    name = "../outside.rpm";
    selfUpdate = true;
    EXPECT_FALSE(stage->selfUpgradeCalculate(selfUpdate, name, list, kStage, found));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/stage-unit/outside.rpm"));
    EXPECT_FALSE(selfUpdate);

    // A newer package goes ahead untouched.
    touch(kStage + "/wyn-2.8.0-1.linux.x86_64.rpm");
    list = components({"wyn-2.8.0-1.linux.x86_64.rpm"});
    name.clear();
    selfUpdate = true;
    found = true;
    EXPECT_TRUE(stage->selfUpgradeCalculate(selfUpdate, name, list, kStage, found));
    EXPECT_TRUE(selfUpdate);
    EXPECT_EQ(name, "wyn-2.8.0-1.linux.x86_64.rpm");
    EXPECT_EQ(list.size(), 1);
}
