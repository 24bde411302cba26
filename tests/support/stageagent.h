#ifndef WYN_TEST_STAGEAGENT_H
#define WYN_TEST_STAGEAGENT_H

// The agent's objects in the test's own process, on the one host (installedwyn.h) that the test
// runs inside (WYN_RUN_IN_TEST_HOST): built there as the factory builds them (the real adapter,
// data interface, record store and facade over the controller stand-in's channel, the
// clear-staging executor, the Linux verifier), with `wyn`'s installed layout under /opt/wyn, a
// real bundle made by the bundle builder, the stand-in engine inside it and Debian's rpm. The stage
// tests of the end-to-end and power-cut programs share it.

#include "clearstagingdirectorycommandexecutor.h"
#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "jsonInterface.h"
#include "securityutilitylinux.h"
#include "stagecommandexecutor.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include "imageserver.h"
#include "installedwyn.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace stagetest
{

const QString kProgramFolder = QStringLiteral("/opt/wyn/bin");
const QString kSettingsUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings");
const QString kInventoryUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn/systeminventory");
const char kBundleRoot[] = "/tmp/bundles";

inline QJsonObject parse(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

inline int sh(const std::string& command)
{
    return std::system(command.c_str());
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A bundle made by sim/tarq/tarq-bundle from a description; its image, tree
// (the image's content) and the builder's summary.
struct Bundle
{
    QString dir;
    QString iso() const { return dir + QStringLiteral("/bundle.iso"); }
    QString tree() const { return dir + QStringLiteral("/tree"); }
};

inline bool makeBundle(const std::string& name, const std::string& description, Bundle& bundle,
                       bool iso = true)
{
    bundle.dir = QString::fromStdString(std::string(kBundleRoot) + "/" + name);
    const std::string desc = bundle.dir.toStdString() + ".json";
    if (!writeAll(QString::fromStdString(desc), QByteArray::fromStdString(description)))
        return false;
    const std::string command = std::string(WYN_SOURCE_DIR) + "/sim/tarq/tarq-bundle " + desc + " " +
                                bundle.dir.toStdString() + " --resources " + WYN_BINARY_DIR + "/resources" +
                                (iso ? "" : " --no-iso") + " > " + bundle.dir.toStdString() + ".log 2>&1";
    if (sh(command) != 0)
    {
        ADD_FAILURE() << "tarq-bundle failed: " << readAll(bundle.dir + ".log").toStdString();
        return false;
    }
    return true;
}

// The agent of one run, built inside the host against a running nimo-sim.
class CStageAgent : public CWynHere
{
public:
    std::unique_ptr<CLogCapture> log;
    std::unique_ptr<CZRVAdapter> adapter;
    std::unique_ptr<CZRVInterface> dataInterface;
    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;

    CStageAgent() : CWynHere(Options{"/tmp/stage-nimo-state", "/tmp/stage-seed"}) {}

    // `wyn` installed as "cmake --install" lays it out, its work folders, and
    // the controller stand-in started (with these members of its controller.json).
    bool prepare(const QJsonObject& controller = QJsonObject())
    {
        if (!install() || !useRealRpm())
            return false;
        // The trusted-key list an installed agent starts with (empty: the
        // built-in keys are taken on its first read).
        writeAll(QStringLiteral("/opt/wyn/.GPGimportkeys"), QByteArray());
        QDir().mkpath(QStringLiteral("/var/tmp/wyn"));
        QDir().mkpath(QStringLiteral("/etc/config/wyn"));
        CGlobal::g_engineTmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
        CGlobal::g_tmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
        log.reset(new CLogCapture(QStringLiteral("/var/tmp/wyn/stage-test.log")));
        if (CGlobal::setupCryptoLibraryFunctions() != 0)
        {
            ADD_FAILURE() << "OpenSSL not loaded";
            return false;
        }
        if (!controller.isEmpty() && !setController(controller))
            return false;
        return startSim();
    }

    // The records as an earlier run left them (initial values with the
    // members given), the agent's objects, and the pages on the controller.
    bool start(const QJsonObject& main, const QJsonObject& settings, bool offline = false)
    {
        QJsonObject st{{"StageRetryDelay", 1}, {"SaveLogs", false}};
        for (auto it = settings.begin(); it != settings.end(); ++it)
            st[it.key()] = it.value();
        if (!seedRecords(main, st))
            return false;
        adapter.reset(new CZRVAdapter(kProgramFolder, offline, true, 100));
        dataInterface.reset(new CZRVInterface(*adapter, offline, 1));
        store.reset(new CJSONInterface(offline, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, offline));
        if (facade->initializeCVNWYNNS(true) != 0)
        {
            ADD_FAILURE() << "the agent's pages were not made on the controller";
            return false;
        }
        facade->syncFromZRVToDB(true, true);
        return true;
    }

    // The bundle at /mnt/boot, as an offline stage finds it, and the records.
    bool layOut(const std::string& name, const std::string& description, const QJsonObject& main,
                const QJsonObject& settings)
    {
        Bundle bundle;
        return makeBundle(name, description, bundle, false) && prepare() &&
               sh("mkdir -p /mnt/boot && cp -a " + bundle.tree().toStdString() + "/. /mnt/boot/") == 0 &&
               start(main, settings, true);
    }

    // The stage executor as the factory builds it, with the mount waits given.
    int stage(bool offline = false, int insertWaitMs = 3000)
    {
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(true, true, *facade, true, false));
        CStageCommandExecutor::Waits waits;
        waits.baselineFileMs = 0;
        waits.mountInsertMs = insertWaitMs;
        waits.mountOwnMs = 1000;
        CStageCommandExecutor executor(false, true, *adapter, *facade, clear,
                                       QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), offline,
                                       false, waits);
        return executor.execute();
    }

    QJsonObject page(const QString& uri)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
        {
            QString key = it.key();
            while (key.endsWith('/'))
                key.chop(1);
            if (key.compare(uri, Qt::CaseInsensitive) == 0)
                return it.value().toObject();
        }
        return QJsonObject();
    }

    // The Redfish requests the controller saw, as "METHOD path status" lines,
    // and the virtual-media actions among them ("Insert", "Eject").
    QStringList journal() { return sim.redfishRequests(); }
    QStringList mediaActions()
    {
        QStringList out;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject entry = v.toObject();
            const QJsonObject media = entry.contains("VirtualMedia")
                                          ? entry["VirtualMedia"].toObject()
                                          : entry["Redfish"].toObject()["VirtualMedia"].toObject();
            if (!media.isEmpty() && !media["Action"].toString().isEmpty())
                out << media["Action"].toString();
        }
        return out;
    }
    // The additional message identifiers of the settings page.
    QStringList additionalIds()
    {
        QStringList ids;
        for (const QJsonValue& entry : page(kSettingsUri)["AdditionalMessageIDs"].toArray())
            if (!entry.toObject()["MessageID"].toString().isEmpty())
                ids << entry.toObject()["MessageID"].toString();
        return ids;
    }

    QString stagingFolder() { return facade->getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory")); }
    // The staging folder's top-level names, sorted, joined by blanks.
    QString staged()
    {
        return QDir(stagingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name).join(' ');
    }
    std::string runLog() const { return log ? log->text().toStdString() : std::string(); }
};

} // namespace stagetest

#endif // WYN_TEST_STAGEAGENT_H
