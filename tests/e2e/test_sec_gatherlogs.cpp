// The offline log collection of the installed wyn in a test host with no
// engine staged: the program's own "gatherlogs.sh" packs the run logs, the
// local records (never the controller login record or the credential key)
// and the engine's logs into the archive that goes, in chunks, into
// nimo-sim's BLOB store.
#include "test_registration_util.h"

#include <QByteArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// The archive the BLOB store holds, joined from its chunks; empty when there is none.
QByteArray storedArchive(CNimoSim& sim)
{
    const QJsonObject tmp = sim.dump()["Blobs"].toObject()["tmp"].toObject();
    auto bytes = [&](const QString& key)
    { return QByteArray::fromBase64(tmp[key].toObject()["Base64"].toString().toLatin1()); };
    const int count = bytes(QStringLiteral("FWU_CVNTARQDETAILLOG_NCHUNKS")).toInt();
    QByteArray archive;
    for (int i = 0; i < count; ++i)
        archive += bytes(QStringLiteral("FWU_CVNTARQDETAILLOG_CHUNK%1").arg(i));
    return archive;
}

// The names the gzip'ed tar archive holds, one a line.
std::string archiveNames(const QByteArray& archive)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("logs.tar.gz").toStdString();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return "";
    std::fwrite(archive.constData(), 1, size_t(archive.size()), out);
    std::fclose(out);
    std::string names;
    FILE* list = popen(("tar -tzf " + path + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; list && (n = std::fread(buffer, 1, sizeof buffer, list)) > 0;)
        names.append(buffer, n);
    if (list)
        pclose(list);
    return names;
}

// Every member's bytes of the gzip'ed tar archive, one after another.
std::string archiveContent(const QByteArray& archive)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("logs.tar.gz").toStdString();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return "";
    std::fwrite(archive.constData(), 1, size_t(archive.size()), out);
    std::fclose(out);
    std::string content;
    FILE* list = popen(("tar -xzOf " + path + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; list && (n = std::fread(buffer, 1, sizeof buffer, list)) > 0;)
        content.append(buffer, n);
    if (list)
        pclose(list);
    return content;
}

// A user's racer: once a folder of hers is opened (inotify), it is renamed aside and a link to
// the target takes its name, so that a packer that lists names and then opens them by path
// reads the target's files under her names.
const char kRacer[] = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
folder, target, ready = sys.argv[1], sys.argv[2], sys.argv[3]
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x20) < 0:
    sys.exit(1)
open(ready, 'w').close()
os.read(fd, 4096)
os.rename(folder, folder + '.real')
os.symlink(target, folder)
open(ready + '.swapped', 'w').close()
)";
} // namespace

TEST(SecGatherLogs, OfflineCollectionWithoutAnEngineReachesTheBlobStore)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.host.exists("/opt/wyn/bin/gatherlogs.sh"));
    // The engine's logs of an earlier run; no engine in the staging folder.
    ASSERT_TRUE(h.host.writeFile("/var/log/tarq/engine.log", "engine run\n"));
    ASSERT_TRUE(h.host.writeFile("/tmp/CVNTARQ/detail/step.log", "step\n"));
    // A stored login and its key, as SET leaves them.
    ASSERT_EQ(h.wyn({"-set", "nimousername=admin", "nimopassword=nimo-admin-pass"}).exitCode, 0);
    ASSERT_TRUE(h.host.exists("/etc/config/wyn/wyn_aes"));

    CTestHost::RunOptions options;
    options.timeoutMs = 240000;
    options.env["ORVANTE"] = "1";
    const CTestHost::Result r = h.wyn({"-deploy"}, options);
    const std::string logs = h.runLogs();
    EXPECT_TRUE(contains(logs, "The Logs have been correctly written onto the blob. Gatherlogs successful."))
        << r.describe() << logs;
    EXPECT_FALSE(contains(logs, "Unable to collect logs"));

    const QByteArray archive = storedArchive(h.sim);
    ASSERT_FALSE(archive.isEmpty());
    const std::string names = archiveNames(archive);
    for (const char* name : {"var/log/tarq/engine.log", "tmp/CVNTARQ/detail/step.log",
                             "etc/config/wyn/CWYNData.json", "etc/config/wyn/CWYNSettingsData.json"})
        EXPECT_TRUE(contains(names, name)) << name << " not in:\n" << names;
    EXPECT_TRUE(contains(names, "var/tmp/wyn/wyn_")) << names; // the run logs
    for (const char* name : {"CWYNNimoDetails", "wyn_aes", "stagingdirectory"})
        EXPECT_FALSE(contains(names, name)) << name << " in:\n" << names;
    // Nothing of the collection is left beside the program.
    EXPECT_EQ(h.host.shell("ls /opt/wyn/bin").out, "gatherlogs.sh\nwyn\n");
}

// The engine's temporary folder made by a user before the agent, with a folder of hers inside that
// she swaps for a link to /root as soon as it is opened; and a folder of hers inside the engine's
// root-owned log folder, where she swaps a folder inside hers the same way. The collection sets her temporary
// folder aside (a WARN names it; a folder of root's takes its place) and packs nothing of /root through her
// links.
TEST(SecGatherLogs, AUsersFoldersAndLinksBringNothingOfRootsIntoTheArchive)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.host.writeFile("/root/secret.txt", "root-only-secret\n", 0600));
    ASSERT_TRUE(h.host.writeFile("/tmp/racer.py", kRacer));
    const std::string asUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
    // Her engine temporary folder, and her folder in root's engine log folder.
    ASSERT_TRUE(h.host.shell("rm -rf /tmp/CVNTARQ").ok()) << "the host's own, from an earlier run";
    ASSERT_TRUE(
        h.host.shell(asUser + "sh -c 'mkdir -p /tmp/CVNTARQ/d && echo hers > /tmp/CVNTARQ/d/secret.txt'")
            .ok());
    ASSERT_TRUE(h.host.writeFile("/var/log/tarq/engine.log", "engine run\n"));
    ASSERT_TRUE(h.host
                    .shell("mkdir -p /var/log/tarq/u/d && echo hers > /var/log/tarq/u/d/secret.txt && "
                           "chown -R 1000:1000 /var/log/tarq/u")
                    .ok());
    std::vector<int> racers;
    for (const char* folder : {"/tmp/CVNTARQ/d", "/var/log/tarq/u/d"})
    {
        const std::string ready = std::string("/tmp/racer-ready-") + (folder[1] == 't' ? "tmp" : "log");
        const int racer = h.host.start({"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                        "python3", "/tmp/racer.py", folder, "/root", ready});
        ASSERT_GT(racer, 0) << h.host.lastError();
        ASSERT_TRUE(h.host.waitForPath(ready, 30000)) << h.host.errorOutput(racer);
        racers.push_back(racer);
    }

    CTestHost::RunOptions options;
    options.timeoutMs = 240000;
    options.env["ORVANTE"] = "1";
    const CTestHost::Result r = h.wyn({"-deploy"}, options);
    const std::string logs = h.runLogs();
    EXPECT_TRUE(contains(logs, "The Logs have been correctly written onto the blob. Gatherlogs successful."))
        << r.describe() << logs;
    const QByteArray archive = storedArchive(h.sim);
    ASSERT_FALSE(archive.isEmpty());
    EXPECT_FALSE(contains(archiveContent(archive), "root-only-secret")) << archiveNames(archive);
    EXPECT_TRUE(contains(archiveNames(archive), "var/log/tarq/engine.log")) << archiveNames(archive);
    // Her folder in root's log folder was opened to be packed, and swapped at once: what was
    // packed is what the walk had opened, never what her link leads to.
    EXPECT_TRUE(h.host.waitForPath("/tmp/racer-ready-log.swapped", 30000));

    // Her folder is set aside, untouched, and root's folder stands in its place. The run log wraps
    // long lines: blanks and line ends are left out of the comparison.
    const auto joined = [](std::string text)
    {
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
                   text.end());
        return text;
    };
    EXPECT_TRUE(
        contains(joined(logs), joined("The folder /tmp/CVNTARQ is owned by uid 1000, not by root; it was set "
                                      "aside as /tmp/CVNTARQ.set-aside-")))
        << logs;
    const CTestHost::Result owner =
        h.host.shell("stat -c '%u %a %F' /tmp/CVNTARQ; ls -d /tmp/CVNTARQ.set-aside-*");
    EXPECT_TRUE(contains(owner.out, "0 700 directory")) << owner.describe();
    EXPECT_TRUE(h.host.exists("/tmp/racer-ready-tmp")) << "her racer still waits: nothing opened her folder";
    EXPECT_FALSE(h.host.exists("/tmp/racer-ready-tmp.swapped"));
    for (int racer : racers)
        h.host.stop(racer, SIGKILL);
}
