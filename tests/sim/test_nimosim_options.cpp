// nimo-sim's refusals of a command line it cannot serve: a seed folder that is
// not there, and (outside a test host) no mount folder, where the default
// would be the machine's own device path. Each is refused at once, before
// anything is mounted or announced.
#include "nimosim.h"
#include "testhost.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct Refusal
{
    const char* name;
    QStringList args; // after --state DIR; "@" stands for the test's folder
    const char* message;
};

TEST(NimoSimOptions, RefusesWhatItCannotServe)
{
    if (access(CNimoSim::binaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << "nimo-sim not built";
    if (CTestHost::insideHost())
        GTEST_SKIP() << "the mount default is allowed inside a test host";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct stat before
    {
    };
    const bool driverPathBefore = stat("/vmfs/devices/char/vmkdriver", &before) == 0;

    QFile seedFile(dir.path() + "/seed-file");
    ASSERT_TRUE(seedFile.open(QIODevice::WriteOnly));
    seedFile.close();

    const Refusal cases[] = {
        {"missing seed", {"--seed", "@/no-such-seed", "--mount", "@/dev"}, "the seed folder"},
        {"seed that is a file", {"--seed", "@/seed-file", "--mount", "@/dev"}, "the seed folder"},
        {"no mount outside a host", {}, "--mount is required"},
    };
    for (const Refusal& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QString state = dir.path() + "/state";
        QStringList args{"--state", state};
        for (QString a : c.args)
            args << a.replace('@', dir.path());
        QProcess sim;
        sim.start(QString::fromStdString(CNimoSim::binaryPath()), args);
        ASSERT_TRUE(sim.waitForStarted(10000));
        const bool ended = sim.waitForFinished(20000);
        if (!ended)
        {
            // It went on to serve: stop it so that it unmounts.
            sim.terminate();
            sim.waitForFinished(10000);
        }
        const QString out = QString::fromUtf8(sim.readAllStandardOutput());
        const QString err = QString::fromUtf8(sim.readAllStandardError());
        ASSERT_TRUE(ended) << "still running; output: " << out.toStdString();
        EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim.exitCode(), 2) << err.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String(c.message))) << err.toStdString();
        EXPECT_FALSE(out.contains(QLatin1String("ready"))) << out.toStdString();
        EXPECT_FALSE(QFile::exists(state + "/ready.json"));
    }
    if (!driverPathBefore)
    {
        EXPECT_FALSE(QFile::exists("/vmfs/devices/char/vmkdriver")) << "the machine's device path was made";
    }
}

} // namespace
