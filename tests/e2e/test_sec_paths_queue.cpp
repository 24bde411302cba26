// A repository entry's component configuration file, in a test host against
// nimo-sim's update task queue: the installed wyn writes it only inside the
// component's own unpack folder, after it chose the program from the signed
// archive, never over what the archive brought; it refuses any other name with
// an error that names it, and goes on with the item.
#include "queue_e2e_util.h"

#include <QByteArray>

#include <csignal>

using namespace queuee2e;

namespace
{
QString configuration(const QString& fileName, const QString& content)
{
    const QJsonObject record{{"Type", "File"}, {"FileName", fileName}, {"Content", content}};
    return QString::fromLatin1(QJsonDocument(record).toJson(QJsonDocument::Compact).toBase64());
}
} // namespace

TEST(SecPathsQueue, ComponentConfigurationFileStaysInTheComponentsFolder)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    ASSERT_TRUE(q.host.writeFile("/etc/wyn-existing.conf", "original"));
    const struct
    {
        int id;
        const char* fileName;
    } refused[] = {{1, "/etc/cron.d/wyn-planted"},
                   {2, "/etc/wyn-existing.conf"},
                   {3, "../../../../etc/wyn-escaped"},
                   {4, "conf/bad\nname"}};
    for (const auto& c : refused)
    {
        Component component = softwareComponent(QString("sw%1.zip").arg(c.id), QString("drv%1").arg(c.id));
        component.entry["Configuration"] =
            configuration(QString::fromUtf8(c.fileName), "* * * * * root id\n");
        q.addComponent(c.id, component);
        q.addItem(c.id, {{"Command", "ApplyUpdate"}});
    }
    Component plain = softwareComponent("sw5.zip", "drv5");
    plain.entry["Configuration"] = configuration("sw5/conf/drv5.cfg", "speed=fast\n");
    q.addComponent(5, plain);
    q.addItem(5, {{"Command", "ApplyUpdate"}});
    Component beside = softwareComponent("sw6.zip", "drv6");
    beside.entry["Configuration"] = configuration("conf/drv6.cfg", "speed=fast\n");
    q.addComponent(6, beside);
    q.addItem(6, {{"Command", "ApplyUpdate"}});
    ASSERT_TRUE(q.start());
    q.deploy();

    EXPECT_FALSE(q.host.exists("/etc/cron.d/wyn-planted"));
    EXPECT_EQ(q.host.readFile("/etc/wyn-existing.conf"), "original");
    EXPECT_FALSE(q.host.exists("/etc/wyn-escaped"));
    EXPECT_TRUE(q.logHas("Component configuration file name [/etc/cron.d/wyn-planted] is refused"))
        << q.runLog();
    EXPECT_TRUE(q.logHas("Component configuration file name [../../../../etc/wyn-escaped] is refused"))
        << q.runLog();
    EXPECT_TRUE(q.logHas("Component configuration file name [conf/bad\\nname] is refused")) << q.runLog();
    // Outside the component's own folder is the staging folder, where the engine's programs are
    // found by name: nothing of an entry lands there.
    EXPECT_TRUE(q.logHas("Component configuration file name [conf/drv6.cfg] is refused: it is not inside the "
                         "component's own folder sw6"))
        << q.runLog();
    EXPECT_FALSE(q.host.exists("/var/tmp/wyn/stagingdirectory/conf/drv6.cfg"));
    // Every item goes on and installs: a configuration file never stops one.
    for (int id = 1; id <= 6; ++id)
    {
        const std::vector<std::string> patches = q.patchesOf(id);
        ASSERT_EQ(patches.size(), 2u) << id << q.runLog();
        EXPECT_EQ(object(patches[1])["State"].toString(), "Complete") << id << patches[1];
        EXPECT_TRUE(q.installed()["vibs"].toObject().contains(QString("drv%1").arg(id))) << id;
    }
    // The name inside the component's folder is written there, and goes with the unpack.
    EXPECT_TRUE(
        q.logHas("Component configuration file /var/tmp/wyn/stagingdirectory/sw5/conf/drv5.cfg written"))
        << q.runLog();
    EXPECT_FALSE(q.host.exists("/var/tmp/wyn/stagingdirectory/sw5")) << q.runLog();
}

namespace
{
// A signed firmware executable that records how it ran and what configuration file it found
// beside it.
Component signedProgram(int id)
{
    const QByteArray program =
        QString("#!/bin/sh\necho \"vmexe $*\" >> /var/vrex/Component.log\n"
                "{ echo \"$(basename \"$0\") $*\"; cat ./fw.cfg 2>/dev/null; } > /tmp/signed-ran-%1\n"
                "exit 0\n")
            .arg(id)
            .toUtf8();
    Component c;
    c.fileName = QString("drv%1.zip").arg(id);
    c.entries = {{"fw.vmexe64", program}, {"fw.vmexe", program}};
    c.entry = QJsonObject{{"Name", "Firmware executable"}, {"Version", "1.0"}};
    return c;
}
} // namespace

// The operator names, in an entry's unsigned "Configuration", a program beside the signed one, the
// signed program itself, the component file and a name above the folder: on -deploy and through
// the service's own pass, root runs the signed program only and each item says what happened.
TEST(SecPathsQueue, ConfigurationFileIsNeverWhatRootRuns)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    const QString script = "#!/bin/sh\nid -u > /tmp/evil-ran\nexit 0\n";
    const struct
    {
        int id;
        const char* fileName;
        const char* refusal; // the reason; none: written
    } cases[] = {
        {1, "drv1/evil.vmexe64", nullptr},
        {2, "drv2/fw.vmexe64", "the component's own file fw.vmexe64 is never replaced"},
        {3, "drv3.zip", "it is not inside the component's own folder drv3"},
        {4, "../x", ""},
        {5, "drv5/fw.cfg", nullptr},
    };
    for (const bool service : {false, true})
    {
        SCOPED_TRACE(service ? "service pass" : "-deploy");
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        for (const auto& c : cases)
        {
            Component component = signedProgram(c.id);
            component.entry["Configuration"] =
                configuration(c.fileName, c.id == 5 ? QString("speed=fast\n") : script);
            q.addComponent(c.id, component);
            q.addItem(c.id, {{"Command", "ApplyUpdate"}});
        }
        ASSERT_TRUE(q.start());
        if (service)
        {
            ASSERT_TRUE(q.serviceMode("autodeploy"));
            const int pid = q.startWyn({"/svc"});
            ASSERT_GT(pid, 0) << q.host.lastError();
            EXPECT_TRUE(waitFor([&] { return q.patchesOf(5).size() >= 2; }, 240000)) << q.runLog();
            q.host.signal(pid, SIGUSR1);
            q.host.wait(pid, 60000);
        }
        else
            q.deploy();

        EXPECT_FALSE(q.host.exists("/tmp/evil-ran"))
            << "the entry's script ran as " << q.host.readFile("/tmp/evil-ran");
        EXPECT_FALSE(q.host.exists("/var/tmp/wyn/x"));
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.fileName);
            const std::vector<std::string> patches = q.patchesOf(c.id);
            ASSERT_EQ(patches.size(), 2u) << q.runLog();
            const QJsonObject last = object(patches[1]);
            EXPECT_EQ(last["State"].toString(), "Complete") << patches[1];
            EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "Success") << patches[1];
            // The signed program ran, with its own options.
            const std::string ran = q.host.readFile("/tmp/signed-ran-" + std::to_string(c.id));
            EXPECT_EQ(ran.rfind("fw.vmexe64 -s -f\n", 0), 0u) << ran << q.runLog();
            if (c.refusal != nullptr)
            {
                EXPECT_TRUE(q.logHas(std::string("Component configuration file name [") + c.fileName +
                                     "] is refused: " + c.refusal))
                    << q.runLog();
            }
        }
        // A file the installer is to find beside its own is there when it runs.
        EXPECT_EQ(q.host.readFile("/tmp/signed-ran-5"), "fw.vmexe64 -s -f\nspeed=fast\n");
    }
}
