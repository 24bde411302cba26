// The service's start and stop as an administrator drives them back to back:
// the init script and the -start/-stop commands return once the service holds
// its instance lock or has ended, so a restart never loses the service; the
// commands wait only as long as the service takes; a change to an automatic
// mode killed at any of its record writes never leaves the mode without its
// service; two or three deregistrations at once do not stop each other.
#include "test_registration_util.h"

#include <QDateTime>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <chrono>
#include <cstdlib>

namespace
{
const char kInit[] = "/etc/init.d/wynd";

// Whether a service holds its instance lock now (a look as root, as the
// agent's own status does).
bool lockHeld(CRegistrationHost& h)
{
    return h.host.shell("test -f /opt/wyn/service.lock && ! flock -n /opt/wyn/service.lock true").ok();
}

std::string serviceLog(CRegistrationHost& h)
{
    return h.logs("wynservice*.log");
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A command with its wall time in seconds.
CTestHost::Result timed(CRegistrationHost& h, const std::vector<std::string>& arguments, double& seconds)
{
    const auto begin = std::chrono::steady_clock::now();
    CTestHost::Result r = h.wyn(arguments);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return r;
}

// The run log's time of the last line holding message, in milliseconds since
// the epoch; -1 when there is none.
qint64 loggedAt(const std::string& logText, const std::string& message)
{
    const QString text = QString::fromStdString(logText);
    const int at = text.lastIndexOf(QString::fromStdString(message));
    if (at < 0)
        return -1;
    static const QRegularExpression stamp(
        QStringLiteral("[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} [ap]m"));
    QRegularExpressionMatch last;
    for (QRegularExpressionMatchIterator it = stamp.globalMatch(text.left(at)); it.hasNext();)
        last = it.next();
    if (!last.hasMatch())
        return -1;
    const QDateTime when = QLocale(QLocale::English, QLocale::UnitedStates)
                               .toDateTime(last.captured(0), QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
    return when.isValid() ? when.toMSecsSinceEpoch() : -1;
}

QString mainMember(CRegistrationHost& h, const char* member)
{
    return h.resource("/redfish/v1/Systems/1/cvnwyn")[member].toString();
}

QString recordMember(CRegistrationHost& h, const char* member)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(h.record("CWYNData")))
        .object()[member]
        .toString();
}
} // namespace

// `wynd stop; wynd start` twenty times: each stop returns once the service has
// ended, each start once the new one holds its lock; no start meets the old
// service still holding it. status goes by the lock, not by the pid file.
TEST(ServiceRestart, InitScriptStopStartBackToBack)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(h.host.shell(std::string("cp -f /opt/wyn/scripts/wynd ") + kInit).ok());

    CTestHost::Result r = h.host.run({kInit, "start"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << serviceLog(h);
    EXPECT_TRUE(contains(r.out, "WYN service started (pid ")) << r.out;
    EXPECT_TRUE(lockHeld(h));
    for (int round = 1; round <= 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        r = h.host.shell(std::string(kInit) + " stop && " + kInit + " start");
        ASSERT_EQ(r.exitCode, 0) << r.describe() << serviceLog(h);
        EXPECT_TRUE(contains(r.out, "WYN service stopped")) << r.out;
        EXPECT_TRUE(contains(r.out, "WYN service started (pid ")) << r.out;
        EXPECT_TRUE(lockHeld(h)) << serviceLog(h);
        EXPECT_EQ(h.host.run({kInit, "status"}).exitCode, 0);
    }
    EXPECT_EQ(count(serviceLog(h), "Another WYN service is already running"), 0u) << serviceLog(h);

    // A running service whose pid file is gone still counts as running, and
    // is stopped by its lock.
    ASSERT_TRUE(waitFor([&]() { return h.host.exists("/var/run/wynd.pid"); }, 30000));
    ASSERT_TRUE(h.host.remove("/var/run/wynd.pid"));
    r = h.host.run({kInit, "status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    r = h.host.run({kInit, "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "WYN service stopped")) << r.out;
    EXPECT_FALSE(lockHeld(h));
    EXPECT_EQ(h.host.run({kInit, "status"}).exitCode, 3);
    r = h.host.run({kInit, "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "WYN service is not running")) << r.out;

    // A service that does not end within the stop's limit is stopped hard,
    // and the stop says so (the script's own limit shortened in a copy).
    r = h.host.run({kInit, "start"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(
        h.host
            .shell("sed 's/^STOP_LIMIT=300$/STOP_LIMIT=3/' /opt/wyn/scripts/wynd > /tmp/wynd-short && "
                   "chmod 700 /tmp/wynd-short && kill -STOP $(head -c 20 /opt/wyn/service.lock | "
                   "cut -d ' ' -f 1)")
            .ok());
    r = h.host.run({"/tmp/wynd-short", "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "did not stop within 3 seconds; stopping it hard")) << r.out;
    EXPECT_FALSE(lockHeld(h));

    // A service that cannot take its lock does not start, and start says so.
    ASSERT_TRUE(h.host.remove("/opt/wyn/service.lock"));
    ASSERT_TRUE(h.host.makeDir("/opt/wyn/service.lock"));
    r = h.host.run({kInit, "start"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "WYN service did not start")) << r.out;
}

// `-stop; -start` twenty times: each waits only until the service has ended or
// holds its lock (not the whole 20 seconds), and the service is never lost.
TEST(ServiceRestart, StopStartCommandsBackToBack)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    double seconds = 0;
    CTestHost::Result r = timed(h, {"-register"}, seconds);
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_LT(seconds, 12) << r.out;
    ASSERT_TRUE(lockHeld(h));
    for (int round = 1; round <= 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        r = timed(h, {"-stop"}, seconds);
        ASSERT_EQ(r.exitCode, 0) << r.describe() << serviceLog(h);
        EXPECT_TRUE(contains(r.out, "WYN Service stopped successfully")) << r.out;
        EXPECT_FALSE(lockHeld(h));
        // The service stops after its current step (a pass in its first
        // seconds); nothing else is waited for.
        EXPECT_LT(seconds, 12) << r.out;
        // By the run logs' own times: the command ends a moment after the
        // service's end, and after its start.
        const qint64 serviceStopped = loggedAt(serviceLog(h), "Service stopped");
        const qint64 told = loggedAt(h.logs("wyn_*.log"), "WYN Service stopped successfully");
        EXPECT_GE(serviceStopped, 0);
        EXPECT_LT(told - serviceStopped, 2500) << told << " " << serviceStopped;
        r = timed(h, {"-start"}, seconds);
        ASSERT_EQ(r.exitCode, 0) << r.describe() << serviceLog(h);
        EXPECT_TRUE(contains(r.out, "WYN Service started successfully")) << r.out;
        EXPECT_TRUE(lockHeld(h)) << serviceLog(h);
        EXPECT_LT(seconds, 8) << r.out;
        EXPECT_FALSE(contains(r.out, "Waiting up to 20 seconds")) << r.out;
        const qint64 serviceStarted = loggedAt(serviceLog(h), "Service started");
        const qint64 started = loggedAt(h.logs("wyn_*.log"), "WYN Service started successfully");
        EXPECT_GT(serviceStarted, serviceStopped);
        EXPECT_LT(started - serviceStarted, 2000) << started << " " << serviceStarted;
    }
    EXPECT_EQ(count(serviceLog(h), "Another WYN service is already running"), 0u);
    EXPECT_EQ(h.host.run({kInit, "status"}).exitCode, 0);
}

// -set mode=autodeploy from on-demand waits for the service's start only.
TEST(ServiceRestart, SetModeWaitsOnlyForTheService)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    double seconds = 0;
    CTestHost::Result r = timed(h, {"-set", "mode=autodeploy"}, seconds);
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "WYN Service started successfully")) << r.out;
    EXPECT_TRUE(lockHeld(h));
    EXPECT_LT(seconds, 12) << r.out;
    r = timed(h, {"-set", "mode=ondemand"}, seconds);
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_FALSE(lockHeld(h));
    EXPECT_FALSE(h.host.exists(kInit));
    EXPECT_LT(seconds, 15) << r.out;
}

// A change of mode killed at each of its record writes: an automatic mode is
// never recorded without its service installed; -status still answers, a
// start-up of what is installed runs, and the same -set again finishes the
// change (the service installed and running, or gone for on-demand).
TEST(ServiceRestart, ModeChangeKilledAtEachRecordWrite)
{
    WYN_REQUIRE_TEST_HOST();
    struct Direction
    {
        const char* from;
        const char* to;
    } directions[] = {{"ondemand", "autodeploy"}, {"autodeploy", "ondemand"}};
    for (const Direction& d : directions)
    {
        const std::string set = std::string("mode=") + d.to;
        const bool automatic = std::string(d.to) != "ondemand";
        const auto prepared = [&](CRegistrationHost& h)
        {
            if (!h.install() || !h.seedMode(d.from) || !h.startSim())
                return false;
            return h.wyn({automatic ? "-status" : "-register"}).exitCode == 0 && lockHeld(h) == !automatic;
        };
        int renames = 0;
        {
            CRegistrationHost h;
            ASSERT_TRUE(prepared(h));
            // The command's own thread: the service it starts is not traced.
            const CTestHost::Result r =
                h.host.shell("strace -qq -e trace=renameat -o /tmp/renames "
                             "/opt/wyn/bin/wyn -set " +
                             set + " >/dev/null 2>&1; grep -c 'renameat(' /tmp/renames");
            renames = std::atoi(r.out.c_str());
            ASSERT_GT(renames, 2) << r.describe();
        }
        for (int n = 1; n <= renames; ++n)
        {
            SCOPED_TRACE(std::string(d.from) + " to " + d.to + ", killed at rename " + std::to_string(n) +
                         " of " + std::to_string(renames));
            CRegistrationHost h;
            ASSERT_TRUE(prepared(h));
            h.host.shell("strace -qq -o /dev/null -e trace=renameat -e inject=renameat:signal=KILL:when=" +
                         std::to_string(n) + " /opt/wyn/bin/wyn -set " + set + " >/dev/null 2>&1");
            const QString recorded = recordMember(h, "Mode");
            if (recorded.contains("auto", Qt::CaseInsensitive))
            {
                EXPECT_TRUE(h.host.exists(kInit)) << "Mode " << recorded.toStdString() << " with no service";
            }
            CTestHost::Result r = h.wyn({"-status"});
            EXPECT_EQ(r.exitCode, 0) << r.describe();
            if (mainMember(h, "Mode").contains("auto", Qt::CaseInsensitive))
            {
                EXPECT_TRUE(h.host.exists(kInit)) << "Mode on the page with no service";
            }
            // A start-up of the installed service (a boot) runs it.
            if (h.host.exists(kInit) && !lockHeld(h))
            {
                r = h.host.run({kInit, "start"});
                EXPECT_EQ(r.exitCode, 0) << r.describe() << serviceLog(h);
            }
            r = h.wyn({"-set", set});
            EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
            EXPECT_EQ(recordMember(h, "Mode").toStdString(), d.to);
            EXPECT_EQ(mainMember(h, "Mode").toStdString(), d.to);
            EXPECT_EQ(lockHeld(h), automatic) << r.out;
            EXPECT_EQ(h.host.exists(kInit), automatic) << r.out;
        }
    }
}

// Two and three -deregister at once: one deregisters, the others refuse at
// once naming it; none waits a minute for the others.
TEST(ServiceRestart, DeregistrationsAtOnce)
{
    WYN_REQUIRE_TEST_HOST();
    for (const int together : {2, 3})
    {
        SCOPED_TRACE(std::to_string(together) + " at once");
        CRegistrationHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.seedMode("autodeploy"));
        ASSERT_TRUE(h.startSim());
        ASSERT_EQ(h.wyn({"-register"}).exitCode, 0);
        ASSERT_TRUE(lockHeld(h));
        const auto begin = std::chrono::steady_clock::now();
        const CTestHost::Result r = h.host.shell("for i in $(seq " + std::to_string(together) +
                                                 "); do (/opt/wyn/bin/wyn -deregister > /tmp/dereg$i 2>&1; "
                                                 "echo \"exit $?\" >> /tmp/dereg$i) & done; "
                                                 "wait; cat /tmp/dereg*");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(count(r.out, "Successfully removed WYN ZRV Provider"), 1u) << r.out;
        EXPECT_EQ(count(r.out, "exit 0"), 1u) << r.out;
        EXPECT_EQ(count(r.out, "Another wyn -deregister (pid "), size_t(together - 1)) << r.out;
        EXPECT_EQ(count(r.out, "exit 1"), size_t(together - 1)) << r.out;
        EXPECT_LT(seconds, 40) << r.out;
        EXPECT_FALSE(lockHeld(h));
        EXPECT_FALSE(h.host.exists(kInit));
    }
}
