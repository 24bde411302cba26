// The progress watcher: which execution-details file it follows, and what
// each change of the file sends as the agent's additional message.

#include "test_engine_util.h"

#include "tarqgranularupdate.h"
#include "testhost.h"

#include <QJsonArray>
#include <QThread>

#include <sys/stat.h>
#include <utime.h>

using engtest::writeAll;

namespace
{
QByteArray details(const QByteArray& nodes, const char* baseline = nullptr)
{
    QByteArray xml = "<d><noderesults>" + nodes + "</noderesults>";
    if (baseline)
        xml += QByteArray("<baselineresults><baseline><status_code>") + baseline +
               "</status_code></baseline></baselineresults>";
    return xml + "</d>";
}

QByteArray node(const char* code, const char* args = nullptr)
{
    QByteArray xml = "<node><name>localhost</name>";
    if (code)
        xml += QByteArray("<status_code>") + code + "</status_code>";
    if (args)
        xml += QByteArray("<status_args>") + args + "</status_args>";
    return xml + "</node>";
}

void setTime(const QString& path, time_t when)
{
    struct utimbuf times = {when, when};
    ::utime(QFile::encodeName(path).constData(), &times);
}
} // namespace

class EngineWatcher : public EngineTest
{
protected:
    // The additional message identifier the controller's settings page holds.
    QString sentId() const
    {
        return stored(di::SettingsUri)
            .value("AdditionalMessageIDs")
            .toArray()
            .at(0)
            .toObject()
            .value("MessageID")
            .toString();
    }
    QStringList sentArgs() const
    {
        QStringList args;
        for (const QJsonValue& v : stored(di::SettingsUri)
                                       .value("AdditionalMessageIDs")
                                       .toArray()
                                       .at(0)
                                       .toObject()
                                       .value("MessageArgs")
                                       .toArray())
            args << v.toString();
        return args;
    }
    int sends() { return log().text().count("Additional Messsage id is = "); }
};

TEST_F(EngineWatcher, WhatEachChangeSends)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    CTarqGranularUpdate watcher(QStringList(), *facade, 10);
    auto tree = [](const QByteArray& xml)
    { return CHIntent::toHIntentFromNormalXML(QString::fromUtf8(xml)); };
    struct Step
    {
        QByteArray xml;
        bool nodeChange;
        bool baselineChange;
        const char* id; // what the controller holds afterwards
        QStringList args;
    };
    const Step steps[] = {
        // An empty code without arguments equals the empty initial code.
        {details(node("")), false, false, "", {}},
        {details(node("TARQ.2.Started")), true, false, "TARQ.2.Started", {}},
        {details(node("TARQ.2.Started")), false, false, "TARQ.2.Started", {}},
        {details(node("A.B.DeploymentCompleted", "x.rpm,y.rpm")),
         true,
         false,
         "A.B.ComponentDeploymentInProgress",
         {"x.rpm", "y.rpm"}},
        // The same code and arguments: a change handled, nothing sent.
        {details(node("A.B.DeploymentCompleted", "x.rpm,y.rpm")),
         true,
         false,
         "A.B.ComponentDeploymentInProgress",
         {"x.rpm", "y.rpm"}},
        // From then on the node is unchanged and the baseline is looked at.
        {details(node("A.B.DeploymentCompleted", "x.rpm,y.rpm"), "TARQ.B.Running"),
         false,
         true,
         "TARQ.B.Running",
         {}},
        {details(node("A.B.DeploymentCompleted", "x.rpm,y.rpm"), "TARQ.B.Running"),
         false,
         false,
         "TARQ.B.Running",
         {}},
        {details(node("A.B.DeploymentCompleted", "x.rpm,y.rpm,z.rpm")),
         true,
         false,
         "A.B.ComponentDeploymentInProgress",
         {"x.rpm", "y.rpm", "z.rpm"}},
        {details(node("TARQ.2.Other", "one")), true, false, "TARQ.2.Other", {"one"}},
        // Two nodes: no node status, the baseline still mirrored.
        {details(node("N.1") + node("N.2"), "TARQ.B.Done"), false, true, "TARQ.B.Done", {}},
    };
    int expectedSends = 0;
    for (const Step& s : steps)
    {
        const int before = sends();
        const bool node = watcher.setNodeStatus(tree(s.xml));
        const bool baseline = !node && watcher.setBaselineStatus(tree(s.xml));
        EXPECT_EQ(node, s.nodeChange) << s.xml.constData();
        EXPECT_EQ(baseline, s.baselineChange) << s.xml.constData();
        const bool sent = sends() > before;
        if (sent)
            ++expectedSends;
        if (QLatin1String(s.id) != "")
        {
            EXPECT_EQ(sentId(), QLatin1String(s.id)) << s.xml.constData();
            EXPECT_EQ(sentArgs(), s.args) << s.xml.constData();
        }
    }
    // Sends: Started, InProgress(x,y), Running, InProgress(x,y,z), Other, Done.
    EXPECT_EQ(expectedSends, 6);
    EXPECT_EQ(log().count(CLogCapture::wrapped("TARQ Granular status update Node Status Code is  "
                                               "A.B.DeploymentCompleted\n")),
              3)
        << "the engine's own code is logged at each change of the node, also when nothing is sent";
}

TEST_F(EngineWatcher, FollowsOnlyTheFileOfThisRun)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    const QString folder = CCVNTARQAdapter::executionDetailsFolder();
    const QString old = folder + "/TARQ_Execution_Details_old.xml";
    const QString early = folder + "/TARQ_Execution_Details_early.xml";
    ASSERT_TRUE(writeAll(old, details(node("OLD.Run"))));
    // A file that is newer than the old one but older than the watcher's
    // start is chosen, yet never read.
    ASSERT_TRUE(writeAll(early, details(node("EARLY.Run"))));
    setTime(old, time(nullptr) - 120);
    setTime(early, time(nullptr) - 60);
    CTarqGranularUpdate watcher(QStringList({"TARQ_Execution_Details_old.xml"}), *facade, 20);
    watcher.start();
    QThread::msleep(200);
    watcher.StopFileWatcher();
    watcher.wait();
    EXPECT_EQ(watcher.chosenPath(), early);
    EXPECT_EQ(sends(), 0);

    // A run whose engine writes its file after the start.
    CTarqGranularUpdate second(
        QStringList({"TARQ_Execution_Details_old.xml", "TARQ_Execution_Details_early.xml"}), *facade, 20);
    setTime(early, time(nullptr) - 60);
    second.start();
    QThread::msleep(100);
    const QString fresh = folder + "/TARQ_Execution_Details_new.xml";
    ASSERT_TRUE(writeAll(fresh, details(node("NEW.Started"))));
    setTime(fresh, time(nullptr) + 2);
    QThread::msleep(200);
    ASSERT_TRUE(writeAll(fresh, details(node("NEW.Done", "a.rpm"))));
    setTime(fresh, time(nullptr) + 4);
    second.StopFileWatcher();
    second.wait();
    EXPECT_EQ(second.chosenPath(), fresh);
    // The final pass reads the last change.
    EXPECT_EQ(sentId(), "NEW.Done");
    EXPECT_EQ(sentArgs(), QStringList({"a.rpm"}));
    EXPECT_TRUE(log().has("Stopped File Watcher"));
}

// Files of earlier runs never hide this run's file: an old file with a later
// time stamp stays the newest in the folder, yet the new one is followed; a
// file of an earlier run that the engine rewrites counts as this run's.
TEST_F(EngineWatcher, FollowsTheNewestFileThatAppearedOrChanged)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    const QString folder = CCVNTARQAdapter::executionDetailsFolder();
    struct Case
    {
        const char* name;
        const char* written; // the file the engine writes during the run
    } cases[] = {
        {"a new file beside an old one dated later", "TARQ_Execution_Details_new.xml"},
        {"the old file rewritten", "TARQ_Execution_Details_reused.xml"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        const QString future = folder + "/TARQ_Execution_Details_future.xml";
        const QString reused = folder + "/TARQ_Execution_Details_reused.xml";
        ASSERT_TRUE(writeAll(future, details(node("OLD.Future"))));
        ASSERT_TRUE(writeAll(reused, details(node("OLD.Reused"))));
        setTime(future, time(nullptr) + 3600);
        setTime(reused, time(nullptr) - 600);
        CTarqGranularUpdate watcher(
            QStringList({"TARQ_Execution_Details_future.xml", "TARQ_Execution_Details_reused.xml"}), *facade,
            20);
        watcher.start();
        QThread::msleep(100);
        const QString written = folder + "/" + c.written;
        ASSERT_TRUE(writeAll(written, details(node("NEW.Started"))));
        setTime(written, time(nullptr) + 2);
        QThread::msleep(200);
        ASSERT_TRUE(writeAll(written, details(node("NEW.Done", "a.rpm"))));
        setTime(written, time(nullptr) + 4);
        QThread::msleep(200);
        watcher.StopFileWatcher();
        watcher.wait();
        EXPECT_EQ(watcher.chosenPath(), written);
        EXPECT_EQ(sentId(), "NEW.Done");
        EXPECT_EQ(sentArgs(), QStringList({"a.rpm"}));
    }

    // An earlier run's file whose time stamp is set back during the run was
    // not written by this run.
    const QString old = folder + "/TARQ_Execution_Details_reused.xml";
    setTime(old, time(nullptr) - 600);
    CTarqGranularUpdate watcher(
        QStringList({"TARQ_Execution_Details_future.xml", "TARQ_Execution_Details_reused.xml",
                     "TARQ_Execution_Details_new.xml"}),
        *facade, 20);
    watcher.start();
    setTime(old, time(nullptr) - 300);
    QThread::msleep(200);
    const QString fresh = folder + "/TARQ_Execution_Details_third.xml";
    ASSERT_TRUE(writeAll(fresh, details(node("THIRD.Done"))));
    setTime(fresh, time(nullptr) + 2);
    QThread::msleep(200);
    watcher.StopFileWatcher();
    watcher.wait();
    EXPECT_EQ(watcher.chosenPath(), fresh);
    EXPECT_EQ(sentId(), "THIRD.Done");
}
