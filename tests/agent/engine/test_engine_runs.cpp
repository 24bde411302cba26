// End-to-end runs of the stand-in engine (sim/tarq) from a bundle tree made by
// the bundle builder, in a test host: the stage dry run, the deployment and
// the verify run with their reports read into the inventory, and the engine's
// faults (hang, crash, garbled or missing report, a failing exit code).

#include "test_engine_util.h"

#include "cvntoolssysteminventoryns.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using engtest::writeAll;

namespace
{
using Records = QList<QSharedPointer<CHIntent>>;

QStringList files(const Records& records, const char* member)
{
    QStringList names;
    bool ok = false;
    for (const QSharedPointer<CHIntent>& r : records)
        names << r->gs(QLatin1String(member), ok);
    return names;
}

// The stand-in's record of its last run.
QJsonObject lastRun()
{
    const QStringList runs = QDir("/var/log/wyn-sim/tarq/runs").entryList(QDir::Files, QDir::Name);
    return runs.isEmpty()
               ? QJsonObject()
               : QJsonDocument::fromJson(engtest::readAll("/var/log/wyn-sim/tarq/runs/" + runs.last()))
                     .object();
}
} // namespace

class EngineRuns : public EngineTest
{
protected:
    // Lays out a bundle and stages its engine into the engine folder.
    void makeBundle(const QByteArray& description)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
        const QString out = path("bundle");
        ASSERT_TRUE(writeAll(path("desc.json"), description));
        QProcess builder;
        builder.start(WYN_SOURCE_DIR "/sim/tarq/tarq-bundle",
                      {path("desc.json"), out, "--resources", WYN_BINARY_DIR "/resources", "--no-iso"});
        ASSERT_TRUE(builder.waitForFinished(120000));
        ASSERT_EQ(builder.exitCode(), 0) << builder.readAllStandardError().toStdString();
        m_source = out + "/tree/packages";
        QProcess copy;
        copy.start("cp", {"-a", m_source + "/x64", engineFolder() + "/"});
        ASSERT_TRUE(QDir().mkpath(engineFolder()));
        ASSERT_TRUE(copy.waitForFinished(30000));
        ASSERT_EQ(copy.exitCode(), 0);
    }
    void control(const QByteArray& json) { ASSERT_TRUE(writeAll("/etc/wyn-sim/tarq/control.json", json)); }
    std::unique_ptr<CCVNTARQAdapter> engine(bool debranded)
    {
        return makeAdapter(false, debranded, m_source);
    }
    RetCode stage(CCVNTARQAdapter& adapter, Records& components, int timeoutMs = 120000)
    {
        bool selfUpdate = false;
        QString file;
        return adapter.stage(components, selfUpdate, file, timeoutMs);
    }

    QString m_source;
};

TEST_F(EngineRuns, StageDeployAndVerify)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    makeBundle("{\"layout\": \"older\", \"components\": ["
               "{\"file\": \"nicfw-1.2.0-1.x86_64.rpm\", \"name\": \"NIC firmware\", \"type\": \"Firmware\", "
               "\"reboot\": true},"
               "{\"file\": \"fw.scexe\", \"name\": \"System ROM\", \"version\": \"2.10\"},"
               "{\"file\": \"drivers.zip\", \"applicable\": false}]}");
    control("{\"StepSeconds\": 0.3}");
    auto adapter = engine(false);
    Records components;
    ASSERT_EQ(stage(*adapter, components), 2);
    EXPECT_EQ(files(components, "filename"), QStringList({"nicfw-1.2.0-1.x86_64.rpm", "fw.scexe"}));
    // What the engine was given: switches, key line, engine root, input.
    QJsonObject run = lastRun();
    EXPECT_EQ(run.value("Argv").toArray().at(0).toString(), "-overridedb");
    EXPECT_TRUE(run.value("KeyEndsWithNewline").toBool());
    EXPECT_EQ(run.value("Key").toString().size(), 32);
    EXPECT_EQ(run.value("CVNTARQ_ROOT").toString(), m_source);
    EXPECT_TRUE(run.value("TARQ_ROOT").isNull());
    EXPECT_EQ(run.value("Cwd").toString(), QDir(engineFolder()).absoluteFilePath("x64"));
    EXPECT_TRUE(
        run.value("Plain").toString().startsWith("TPMBYPASS=YES\nSILENT=YES\nSOURCEPATH=" + m_source));
    EXPECT_FALSE(log().text().contains(run.value("Key").toString())) << "the key is never logged";

    CCVNToolsSystemInventoryNS inventory;
    EXPECT_EQ(adapter->getInventoryResults(inventory), 0);

    // The deployment: no engine root, the install details merged.
    auto deploy = engine(false);
    ASSERT_EQ(deploy->install(), 3) << "a component needs a reboot";
    run = lastRun();
    EXPECT_TRUE(run.value("CVNTARQ_ROOT").isNull());
    EXPECT_EQ(deploy->updateDeployResults(inventory), 3);
    bool ok = false;
    EXPECT_EQ(files(inventory.ghl("ComponentInventory", ok), "DeploymentResult"),
              QStringList({"SuccessRebootRequired", "Success"}));
    EXPECT_EQ(inventory.gll("ComponentCount", ok), 2);
    // The watcher followed the deployment's progress.
    EXPECT_TRUE(log().text().contains("TARQ Granular status update Node Status Code is"));

    // After the deployment nothing is left to install. The verify run first
    // removes the reports of earlier runs (the stage's is still there).
    ASSERT_TRUE(writeAll(QDir(engineFolder()).filePath("CVNTARQ_Combined_Report_old/part.txt"), "x"));
    auto check = engine(false);
    Records left;
    EXPECT_EQ(check->verify(left), 0);
    EXPECT_TRUE(left.isEmpty());
    EXPECT_EQ(check->updateActivationResults(inventory, false), 0);
    EXPECT_FALSE(QFileInfo::exists(QDir(engineFolder()).filePath("CVNTARQ_Combined_Report_old")));
}

TEST_F(EngineRuns, EngineFaults)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    makeBundle("{\"components\": [{\"file\": \"app-1.0-1.noarch.rpm\", \"name\": \"App\"}]}");
    auto adapter = engine(true);
    Records components;

    // A hanging engine is killed at the time-out, whatever it would return.
    control("{\"Stage\": {\"Hang\": true, \"FaultAt\": \"start\"}}");
    EXPECT_EQ(stage(*adapter, components, 1500), 1);
    EXPECT_TRUE(log().has("Timeout occurred = 1500 \n"));
    QProcess ps;
    ps.start("pgrep", {"-f", "tarq_bin_x64"});
    ps.waitForFinished();
    EXPECT_TRUE(ps.readAllStandardOutput().trimmed().isEmpty()) << "the engine is gone";
    EXPECT_EQ(stage(*adapter, components, -5), 1) << "a spent budget does not wait for ever";

    struct Case
    {
        const char* control;
        RetCode result;
    };
    const Case cases[] = {
        {"{\"Stage\": {\"Crash\": true}}", 1},    {"{\"Stage\": {\"GarbledReport\": true}}", 5},
        {"{\"Stage\": {\"NoReport\": true}}", 5}, {"{\"Stage\": {\"ExitCode\": 254}}", 6},
        {"{\"Deploy\": {\"ExitCode\": 2}}", 1},
    };
    for (const Case& c : cases)
    {
        control(c.control);
        components.clear();
        const bool deploy = QByteArray(c.control).contains("Deploy");
        const RetCode result = deploy ? engine(true)->install() : stage(*engine(true), components);
        EXPECT_EQ(result, c.result) << c.control;
        if (c.result == 6)
        {
            EXPECT_TRUE(components.isEmpty()) << "the report is not read";
        }
    }
    EXPECT_TRUE(log().has("TARQ ended through signal 11"));

    // The failure identifier comes from this run's file only.
    control("{\"Stage\": {\"NodeError\": \"TARQ.2.0.NodeFailed\", \"ExitCode\": 255}}");
    EXPECT_EQ(stage(*engine(true), components), 5);
    EXPECT_EQ(CCVNTARQAdapter::getMessageIDFromTARQExecutionDetailsXML(), "TARQ.2.0.NodeFailed");
    control("{\"Stage\": {\"ExecutionDetails\": false, \"ExitCode\": 255}}");
    EXPECT_EQ(stage(*engine(true), components), 5);
    EXPECT_EQ(lastRun().value("TARQ_ROOT").toString(), m_source) << "the stage run's engine root";
    EXPECT_TRUE(lastRun().value("CVNTARQ_ROOT").isNull());
    EXPECT_EQ(CCVNTARQAdapter::getMessageIDFromTARQExecutionDetailsXML(), "")
        << "an earlier run's error is not this run's";
    EXPECT_EQ(CCVNTARQAdapter::removeExecutionDetailsXMLs(), 0);
    EXPECT_TRUE(QDir("/var/log/tarq").entryList({"TARQ_Execution_Details*.xml"}, QDir::Files).isEmpty());
}

// The child as the run starts it: the key as one line on standard input
// (an empty key is a lone line feed), the engine root only when given, the
// program folder as working folder, and the grace after the engine ended.
TEST_F(EngineRuns, WhatTheChildIsGiven)
{
    // A run makes the engine's temporary folder at its fixed path: in a host of its own.
    WYN_RUN_IN_TEST_HOST();
    writeProgram(false, "IFS= read -r key; printf '%s|%s|%s|%s' \"$key\" \"${CVNTARQ_ROOT-unset}\" "
                        "\"${TARQ_ROOT-unset}\" \"$(pwd)\" > seen.txt; exit 3");
    const QString seen = QDir(engineFolder()).filePath("x64/seen.txt");
    CCVNTARQAdapter::Waits waits = engtest::fastWaits();
    waits.watcherGraceMs = 300;
    CCVNTARQAdapter engine(engineFolder(), "/src", *facade, false, false, waits);
    QStringList arguments({"-inputfileenc", "/nowhere"});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(engine.runCVNTARQ(arguments, 30000, "", ""), 4);
    EXPECT_GE(timer.elapsed(), 300) << "the watcher's grace follows the engine";
    const QString folder = QDir(engineFolder()).absoluteFilePath("x64");
    EXPECT_EQ(QString::fromUtf8(engtest::readAll(seen)), "|unset|unset|" + folder);
    EXPECT_EQ(engine.runCVNTARQ(arguments, 30000, "00ff", "/root/of/engine"), 4);
    EXPECT_EQ(QString::fromUtf8(engtest::readAll(seen)), "00ff|/root/of/engine|unset|" + folder);
    EXPECT_TRUE(log().has("In runCVNTARQ(); programName=" + folder +
                          "/cvntarq_bin_x64 argList=-inputfileenc /nowhere"));
}
