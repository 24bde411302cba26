// Pieces of the application that need no controller: the provider version
// rules, the service manager's view of the host (in a test host) and the
// general wait.

#include "cvntoolsapplication.h"
#include "cvntoolslinuxservicemanager.h"
#include "global.h"
#include "testhost.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstddef>

#include <unistd.h>

TEST(AppProvider, CurrentVersionIsReadFieldByField)
{
    struct Case
    {
        const char* type;
        bool current;
    } cases[] = {{"#WYN.v2_7_1.WYN", true},        {"WYN.2.7.1", true},  {"#WYN.v2_7_10.WYN", false},
                 {"#WYN.v12_7_1.WYN", false},      {"WYN.2.7.0", false}, {"#WYN.v2_6_0.WYN", false},
                 {"#WYNProvider.v1_0_0.X", false}, {"", false},          {"WYN.2.7.1.5", false},
                 {"#WYN.v3_0_0.WYN v2_7_1", true}};
    for (const Case& c : cases)
        EXPECT_EQ(CCVNTOOLSApplication::providerTypeIsCurrent(QString::fromLatin1(c.type)), c.current)
            << c.type;
}

TEST(AppProvider, LowerThan250)
{
    for (const char* version : {"2.4.9.0", "1.9.9", "", "abc"})
        EXPECT_TRUE(CCVNTOOLSApplication::isProviderWYNLowerThan250(QString::fromLatin1(version))) << version;
    for (const char* version : {"2.5.0", "2.5.0-1", "2.10.3", "3.0.0.0"})
        EXPECT_FALSE(CCVNTOOLSApplication::isProviderWYNLowerThan250(QString::fromLatin1(version)))
            << version;
}

TEST(AppWait, TimeToWaitLastsAtLeastItsTime)
{
    QElapsedTimer timer;
    timer.start();
    CGlobal::timeToWait(0);
    EXPECT_LT(timer.elapsed(), 100);
    timer.restart();
    CGlobal::timeToWait(120);
    EXPECT_GE(timer.elapsed(), 120);
}

// A wait for an event ends with it, not at its limit; one that never comes
// ends at the limit.
TEST(AppWait, WaitUntilEndsWithWhatItWaitsFor)
{
    QElapsedTimer timer;
    timer.start();
    int looks = 0;
    EXPECT_TRUE(CGlobal::waitUntil([&]() { return ++looks == 3; }, 20000, QStringLiteral("a test"), true));
    EXPECT_EQ(looks, 3);
    EXPECT_LT(timer.elapsed(), 2000);
    timer.restart();
    EXPECT_FALSE(CGlobal::waitUntil([]() { return false; }, 300, QStringLiteral("a test"), true));
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(timer.elapsed(), 2000);
}

// The service manager on a host with the init-script layout (the ESXi host's
// OS name is never a systemd distribution).
TEST(AppServiceManager, StatusInstallAndStalePidFile)
{
    WYN_RUN_IN_TEST_HOST();
    // The manager keeps the data interface but never calls it.
    alignas(std::max_align_t) static unsigned char unused[4096];
    CCVNToolsLinuxServiceManager manager(*reinterpret_cast<CZRVInterface*>(static_cast<void*>(unused)));
    EXPECT_FALSE(manager.checkLinuxOSVersion());
    QFile::remove(QStringLiteral("/etc/init.d/wynd"));
    QFile::remove(QStringLiteral("/var/run/wynd.pid"));

    EXPECT_EQ(manager.getServiceStatus(), 10);
    EXPECT_EQ(manager.installService(QString()), 1); // nothing packaged yet
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/wyn/scripts")));
    QFile script(QStringLiteral("/opt/wyn/scripts/wynd"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    EXPECT_EQ(manager.installService(QString()), 0);
    EXPECT_TRUE(QFile::exists(QStringLiteral("/etc/init.d/wynd")));
    EXPECT_EQ(manager.getServiceStatus(), 9);

    // A pid file of a process that is not the service counts as stopped and goes.
    struct Case
    {
        QByteArray pid;
    } stale[] = {{QByteArray::number(qint64(::getpid()))}, {"999999"}, {"garbage"}, {""}};
    for (const Case& c : stale)
    {
        QFile pid(QStringLiteral("/var/run/wynd.pid"));
        ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
        pid.write(c.pid);
        pid.close();
        EXPECT_EQ(manager.getServiceStatus(), 9) << c.pid.constData();
        EXPECT_FALSE(QFile::exists(QStringLiteral("/var/run/wynd.pid"))) << c.pid.constData();
    }

    // The service is known by its instance lock, not by the pid file: a
    // holder whose note names a live process of root's running the agent's
    // program is the running service, before it writes its pid file and
    // after it removed it.
    {
        const QDir saved = CGlobal::g_wynBinDir;
        CGlobal::g_wynBinDir = QDir(QStringLiteral("/opt/wyn/bin"));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/wyn/bin")));
        QFile::remove(QStringLiteral("/opt/wyn/bin/wyn"));
        ASSERT_TRUE(QFile::link(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                                QStringLiteral("/opt/wyn/bin/wyn")));
        {
            CFileLock lock(CGlobal::ServiceLockKind, CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE));
            ASSERT_EQ(lock.tryLock(), CFileLock::Taken) << lock.error().toStdString();
            ASSERT_TRUE(lock.writeNote(CProcessIdentity::self().toText().toLatin1()));
            EXPECT_EQ(manager.getServiceStatus(), 8);
            bool held = false;
            QString error;
            EXPECT_EQ(CCVNToolsLinuxServiceManager::runningService(held, error).pid(), qint64(::getpid()));
            // A note that names a process that is gone: held, but no service to signal.
            ASSERT_TRUE(lock.writeNote("999999 12345 0\n"));
            EXPECT_EQ(manager.getServiceStatus(), 8);
            EXPECT_FALSE(CCVNToolsLinuxServiceManager::runningService(held, error).isValid());
            EXPECT_TRUE(held);
            EXPECT_EQ(manager.stopService(), 1);
        }
        EXPECT_EQ(manager.getServiceStatus(), 9);
        QFile::remove(QStringLiteral("/opt/wyn/bin/wyn"));
        CGlobal::g_wynBinDir = saved;
    }

    // A pid file that cannot be read is no success of a stop.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/run/wynd.pid")));
    EXPECT_EQ(manager.stopService(), 1);
    QDir().rmdir(QStringLiteral("/var/run/wynd.pid"));
    EXPECT_EQ(manager.stopService(), 1); // no pid file at all

    EXPECT_EQ(manager.unInstallService(), 0);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/etc/init.d/wynd")));
    EXPECT_EQ(manager.getServiceStatus(), 10);
    EXPECT_EQ(manager.unInstallService(), 0); // nothing to remove
}

namespace
{
QString serviceLogs()
{
    QString text;
    const QDir work(QStringLiteral("/var/tmp/wyn"));
    for (const QString& name : work.entryList({QStringLiteral("wynservice*.log")}, QDir::Files, QDir::Name))
    {
        QFile file(work.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
} // namespace

// A self-update that never finishes holds the passes off only until the
// watch's limit; then a pass runs and the watch is not armed again for it.
TEST(AppPolling, StuckSelfUpdateIsGivenUpOnce)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("wynservice")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
    QFile record(QStringLiteral("/etc/config/wyn/CWYNData.json"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write("{\"ServiceState\":\"Running\",\"ServiceVersion\":\"2.7.1.0\",\"Mode\":\"ondemand\","
                 "\"PollingIntervalInMinutes\":60,\"OperationRequestor\":\"OS Administrator\","
                 "\"StagingDirectory\":\"/var/tmp/wyn/stagingdirectory\",\"IsSelfUpdate\":true,"
                 "\"CVNTARQPID\":0,\"SelfUpdateStatus\":\"inprogress\"}");
    record.close();

    int argc = 1;
    char name[] = "wyn";
    char* argv[] = {name, nullptr};
    CCVNTOOLSApplication::SelfUpdateLimits limits;
    limits.watchLimitMs = 600;
    limits.recheckMs = 100;
    CCVNTOOLSApplication application(argc, argv, false, true, limits);
    // Cycle until the watch gave up and a pass ran; the bound only ends a test that fails.
    QElapsedTimer timer;
    timer.start();
    while (!serviceLogs().contains(QStringLiteral("Running automode\n")) && timer.elapsed() < 120000)
    {
        application.doPolling();
        CGlobal::timeToWait(40);
    }
    const QString during = serviceLogs();
    EXPECT_EQ(during.count(QStringLiteral("Self update is in progress; skipping automode execution")), 1);
    EXPECT_GE(during.count(QStringLiteral("Self update is in progress; waiting for completion")), 1);
    EXPECT_EQ(during.count(QStringLiteral("Running automode\n")), 1) << during.toStdString();

    // Further cycles of the same self-update: no more re-checks.
    const int rechecks = during.count(QStringLiteral("waiting for completion"));
    timer.restart();
    while (timer.elapsed() < 800)
    {
        application.doPolling();
        CGlobal::timeToWait(40);
    }
    EXPECT_EQ(serviceLogs().count(QStringLiteral("waiting for completion")), rechecks);
    CGlobal::cleanUp();
}
