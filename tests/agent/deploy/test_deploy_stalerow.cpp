// The "Installing" row of the stale runs: a deployment is live while its marker is held or the
// engine the record names still runs an engine program; once gone, what its engine left (the install
// details, only when an engine of this deployment was recorded) is what is recorded, else the
// deployment's failure; the self-update's end is left to deploy-finish.

#include "test_deploy_util.h"

#include "cvntarqadapter.h"
#include "deployrunmarker.h"
#include "staledeployrecovery.h"

#include <QProcess>

#include <sys/wait.h>
#include <unistd.h>

using namespace deploytest;

namespace
{
QByteArray installDetails(int nodeReturnCode)
{
    const bool failed = nodeReturnCode == 253;
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InstallDetails>\n"
               "<IsInstallerSuccess>true</IsInstallerSuccess>\n<NodeReturnCode>%1</NodeReturnCode>\n"
               "<ComponentCount>1</ComponentCount>\n<ComponentResults>\n<Component>"
               "<ComponentName>tool-a-1.0-1.noarch.rpm</ComponentName><InstalledVersion>1.0</"
               "InstalledVersion>"
               "<ResultCode>%2</ResultCode><IsComponentSuccess>%3</IsComponentSuccess>"
               "<ComponentReturnCode>%4</ComponentReturnCode></Component>\n</ComponentResults>\n"
               "</InstallDetails>\n")
        .arg(nodeReturnCode)
        .arg(failed ? 7 : 0)
        .arg(failed ? "false" : "true")
        .arg(nodeReturnCode == 1 ? "SuccessRebootRequired"
             : failed            ? "Failed"
                                 : "Success")
        .toUtf8();
}

// A process id that names nothing any more.
qint64 endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class DeployStaleRow : public DeployTest
{
};
} // namespace

TEST_F(DeployStaleRow, LiveGoneOrLeftToDeployFinish)
{
    WYN_RUN_IN_TEST_HOST();
    // The engine's program in the agent's staging folder (started for its case only: any engine
    // program of root's there keeps a deployment live).
    const QString program = "/var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64";
    ASSERT_TRUE(QDir().mkpath("/var/tmp/wyn/stagingdirectory/x64"));
    QFile::remove(program);
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    QProcess other;
    other.start("/bin/sleep", {"600"});
    ASSERT_TRUE(other.waitForStarted());

    enum Pid
    {
        None,
        Ended,
        Engine,
        Other
    };
    const struct Case
    {
        const char* name;
        const char* state;
        bool selfUpdate;
        Pid pid;
        int details; // the install details' node return code, -1: none
        bool markerHeld;
        CStaleRunRecovery::Verdict verdict;
        const char* stateAfter;
        const char* messageId;
        const char* additional;
    } cases[] = {
        {"deployment's marker held", "Installing", false, None, -1, true, CStaleRunRecovery::Running,
         "Installing", "None", ""},
        {"its engine runs", "Installing", false, Engine, -1, false, CStaleRunRecovery::Running, "Installing",
         "None", ""},
        {"no engine recorded, old details", "Installing", false, None, 1, false, CStaleRunRecovery::Closed,
         "InstallFailed", "RecoveryDeployFailed", ""},
        {"the id now names another program", "Installing", false, Other, -1, false, CStaleRunRecovery::Closed,
         "InstallFailed", "RecoveryDeployFailed", ""},
        {"engine ended without details", "Installing", false, Ended, -1, false, CStaleRunRecovery::Closed,
         "InstallFailed", "RecoveryDeployFailed", ""},
        {"engine ended, reboot needed", "Installing", false, Ended, 1, false, CStaleRunRecovery::Closed,
         "InstalledPendingReboot", "Success", ""},
        {"engine ended, installed", "Installing", false, Ended, 0, false, CStaleRunRecovery::Closed,
         "Activating", "Success", ""},
        {"engine ended, a component failed", "Installing", false, Ended, 253, false,
         CStaleRunRecovery::Closed, "InstallFailed", "CVNTARQDeploymentFailed",
         "WYN.2.7.1.ComponentFailedToDeploy"},
        {"self-update with details", "Installing", true, Ended, 0, false, CStaleRunRecovery::NotStale,
         "Installing", "None", ""},
        {"not installing", "Staged", false, Ended, 0, false, CStaleRunRecovery::NotStale, "Staged", "None",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QProcess engine;
        if (c.pid == Engine)
        {
            engine.start(program, {"600"});
            ASSERT_TRUE(engine.waitForStarted());
        }
        const qint64 pid = c.pid == Engine  ? engine.processId()
                           : c.pid == Other ? other.processId()
                           : c.pid == Ended ? endedProcess()
                                            : 0;
        inventory = "{\"DeployStartTime\":\"20240501100000\",\"ComponentInventory\":[{\"ComponentFileName\":"
                    "\"tool-a-1.0-1.noarch.rpm\",\"DeploymentResult\":\"\",\"InstalledVersion\":\"0.9\","
                    "\"VersionInBaseline\":\"1.0\"}]}";
        // Each case starts from its own pages: the records keep the agent's own members
        // (AdditionalMessageIDs) and would hand the last case's back to the page.
        for (const char* record : {"/etc/config/wyn/CWYNData.json", "/etc/config/wyn/CWYNSettingsData.json"})
            QFile::remove(QString::fromLatin1(record));
        start({{"CVNTARQPID", pid}, {"IsSelfUpdate", c.selfUpdate}, {"Mode", "ondemand"}},
              QJsonDocument(QJsonObject{{"RequestStatus", c.state}, {"MessageID", "None"}}).toJson());
        const QString report =
            CCVNTARQAdapter::getPathToInstallDetailsXML(CCVNTARQAdapter::isTARQDebranded(stagingFolder()));
        QFile::remove(report);
        if (c.details >= 0)
            writeFile(report, installDetails(c.details));
        CDeployRunMarker held;
        if (c.markerHeld)
        {
            ASSERT_TRUE(held.acquire());
        }

        EXPECT_EQ(CStaleDeployRecovery(true, true, *facade).check(), c.verdict);
        const QJsonObject page = settings();
        EXPECT_EQ(page.value("RequestStatus").toString().toStdString(), c.stateAfter);
        EXPECT_EQ(page.value("MessageID").toString().toStdString(), c.messageId);
        const QJsonArray additional = page.value("AdditionalMessageIDs").toArray();
        EXPECT_EQ(additional.isEmpty()
                      ? std::string()
                      : additional.first().toObject().value("MessageID").toString().toStdString(),
                  c.additional);
        // A closed deployment has no engine left to name.
        if (c.verdict == CStaleRunRecovery::Closed)
        {
            EXPECT_EQ(facade->getInteger(CVNTOOLS_NS, "CVNTARQPID"), 0);
        }
        else
        {
            EXPECT_EQ(facade->getInteger(CVNTOOLS_NS, "CVNTARQPID"), pid);
        }
        if (c.pid == Engine)
        {
            engine.kill();
            engine.waitForFinished();
        }
    }
    other.kill();
    other.waitForFinished();
}

// The deploy command takes its marker before it checks for a killed deployment and hands it to
// the check: the check judges under that holding (a gone deployment is closed, not taken for a
// live one), and the marker stays the command's, so no other deployment starts in between.
TEST_F(DeployStaleRow, AMarkerHandedToTheCheckIsJudgedUnderAndStaysHeld)
{
    WYN_RUN_IN_TEST_HOST();
    start({{"CVNTARQPID", 0}, {"IsSelfUpdate", false}, {"Mode", "ondemand"}},
          QJsonDocument(QJsonObject{{"RequestStatus", "Installing"}, {"MessageID", "None"}}).toJson());
    QFile::remove(
        CCVNTARQAdapter::getPathToInstallDetailsXML(CCVNTARQAdapter::isTARQDebranded(stagingFolder())));
    CDeployRunMarker running;
    ASSERT_TRUE(running.acquire());
    EXPECT_EQ(CStaleDeployRecovery(true, true, *facade, &running).check(), CStaleRunRecovery::Closed);
    EXPECT_EQ(settings().value("RequestStatus").toString().toStdString(), "InstallFailed");
    EXPECT_TRUE(running.isHeld());
    CDeployRunMarker another;
    EXPECT_FALSE(another.acquire()) << "another deployment is kept off from the check on";
}
