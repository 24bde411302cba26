// A repository entry's component configuration file, in a test host against
// nimo-sim's update task queue: the installed wyn writes it only inside the
// staging folder, refuses any other name with an error that names it, and
// goes on with the item.
#include "queue_e2e_util.h"

#include <QByteArray>

using namespace queuee2e;

namespace
{
QString configuration(const QString& fileName, const QString& content)
{
    const QJsonObject record{{"Type", "File"}, {"FileName", fileName}, {"Content", content}};
    return QString::fromLatin1(QJsonDocument(record).toJson(QJsonDocument::Compact).toBase64());
}
} // namespace

TEST(SecPathsQueue, ComponentConfigurationFileStaysInTheStagingFolder)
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
    plain.entry["Configuration"] = configuration("conf/drv5.cfg", "speed=fast\n");
    q.addComponent(5, plain);
    q.addItem(5, {{"Command", "ApplyUpdate"}});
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
    // Every item goes on and installs: a configuration file never stops one.
    for (int id = 1; id <= 5; ++id)
    {
        const std::vector<std::string> patches = q.patchesOf(id);
        ASSERT_EQ(patches.size(), 2u) << id << q.runLog();
        EXPECT_EQ(object(patches[1])["State"].toString(), "Complete") << id << patches[1];
        EXPECT_TRUE(q.installed()["vibs"].toObject().contains(QString("drv%1").arg(id))) << id;
    }
    // The plain name is written inside the staging folder.
    EXPECT_EQ(q.host.readFile("/var/tmp/wyn/stagingdirectory/conf/drv5.cfg"), "speed=fast\n") << q.runLog();
}
