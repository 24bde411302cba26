// The offline log collection of the installed wyn in a test host with no
// engine staged: the program's own "gatherlogs.sh" packs the run logs, the
// local records (never the controller login record or the credential key)
// and the engine's logs into the archive that goes, in chunks, into
// nimo-sim's BLOB store.
#include "test_registration_util.h"

#include <QByteArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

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
