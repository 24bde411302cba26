// Shared by the queue's end-to-end tests: a test host with the agent installed and a controller
// stand-in whose update task queue and component repository the test fills, real components for
// that repository, and readers of what the agent wrote to each item.
#pragma once

#include "installedwyn.h"
#include "offlinebundle.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace queuee2e
{

using offlinebundle::Vib;

inline const QString kQueuePath = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
inline const QString kRepositoryPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
inline const char kSeedDir[] = "/tmp/queue-seed";
inline const char kSimState[] = "/tmp/queue-nimo-state";
inline const char kEsxcliState[] = "/var/lib/wyn-sim/esxcli";

inline QJsonObject object(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

inline std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// A component as the repository serves it: the archive holding the installable file, and, when
// signed, its SHA-512 pair.
struct Component
{
    QString fileName;
    offlinebundle::Entries entries;
    bool sign = true;
    bool tamper = false; // changed after signing
    QJsonObject entry;   // repository members beside "Filename"
};

// The one host (installedwyn.h) with a controller whose queue and repository the test fills
// before it starts.
class CQueueHost : public CWynHost
{
public:
    CQueueHost() : CWynHost(Options{kSimState, kSeedDir}) {}

    bool prepare() { return install() && !seedDir().empty() && files.isValid(); }

    void addComponent(int id, const Component& c)
    {
        QJsonObject entry = c.entry;
        entry["@odata.id"] = kRepositoryPath + QString::number(id);
        entry["Filename"] = c.fileName;
        if (!entry.contains("UpdatableBy"))
            entry["UpdatableBy"] = QJsonArray{"RuntimeAgent"};
        seed("ComponentRepository/" + QString::number(id), entry);
        // A name that is no plain file name has no file in the repository.
        if (c.fileName.contains('/') || c.fileName.contains('\n'))
            return;
        const QString path = files.filePath(c.fileName);
        ASSERT_TRUE(offlinebundle::writeZip(path, c.entries));
        if (c.sign)
        {
            ASSERT_TRUE(offlinebundle::signComponent(path));
        }
        if (c.tamper)
        {
            ASSERT_TRUE(
                offlinebundle::writeZip(path, c.entries + offlinebundle::Entries{{"extra.txt", "x"}}));
        }
        for (const QString& name : QDir(files.path()).entryList({c.fileName + "*"}, QDir::Files))
            ASSERT_TRUE(host.copyIn(files.filePath(name).toStdString(),
                                    std::string(kSeedDir) + "/repository/" + name.toStdString()));
    }

    // A queue item; "Component" names the repository entry of the same number unless given.
    void addItem(int id, QJsonObject item)
    {
        item["@odata.id"] = kQueuePath + QString::number(id);
        if (!item.contains("UpdatableBy"))
            item["UpdatableBy"] = QJsonArray{"RuntimeAgent"};
        if (!item.contains("State"))
            item["State"] = "Pending";
        if (item["Command"].toString() == "ApplyUpdate" && !item.contains("Component"))
            item["Component"] = kRepositoryPath + QString::number(id);
        seed("UpdateTaskQueue/" + QString::number(id), item);
    }

    bool start(const QJsonObject& faults = QJsonObject())
    {
        if (!startSim())
            return false;
        if (!faults.isEmpty() && !sim.setFaults(faults))
        {
            ADD_FAILURE() << "nimo-sim refused the faults";
            return false;
        }
        return true;
    }

    // The agent's records as an administrator left them: the service's automatic mode set.
    bool serviceMode(const char* mode)
    {
        return localRecords({{"Mode", mode}, {"PollingIntervalInMinutes", 60}});
    }

    // The agent's local records with these members of its main record changed.
    bool localRecords(const QJsonObject& members) { return seedRecords(members); }

    CTestHost::Result deploy() { return wyn({"-deploy"}, 300000); }

    std::string runLog() { return logs(); }
    // Whether the run log holds a message (blanks and line ends left out of the comparison).
    bool logHas(const std::string& message) { return logsHave(message); }

    // Waits until the walk's lock names the installer that keeps it. The agent records it just
    // after the installer starts, so a test that ends the agent while its installer is held waits
    // for the record first: a busy machine can hold the test up between the two.
    bool walkLockNamesItsInstaller(int timeoutMs = 60000)
    {
        return waitFor([this]() { return host.readFile(kWalkLock).find("@keeper ") != std::string::npos; },
                       timeoutMs);
    }
    static constexpr const char* kWalkLock = "/var/tmp/wyn/queue.lock";

    // The bodies of the agent's PATCHes to a queue item, in order, answered or not.
    std::vector<std::string> patchesOf(int id, bool answeredOnly = true)
    {
        std::vector<std::string> bodies;
        const QString path = (kQueuePath + QString::number(id)).toLower();
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            if (r["Method"].toString() == "PATCH" && r["Path"].toString().toLower() == path &&
                (!answeredOnly || r["Status"].toInt() / 100 == 2))
                bodies.push_back(compact(object(r["Body"].toString().toStdString())));
        }
        return bodies;
    }

    int getsOf(const QString& path)
    {
        int n = 0;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            n += r["Method"].toString() == "GET" && r["Path"].toString().toLower() == path.toLower();
        }
        return n;
    }

    QJsonObject item(int id)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (QDir::cleanPath(it.key()).toLower() == (kQueuePath + QString::number(id)).toLower())
                return it.value().toObject();
        return QJsonObject();
    }

    // A member of the agent's settings page on the controller.
    QString setting(const QString& member)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (QDir::cleanPath(it.key()).toLower() == "/redfish/v1/systems/1/cvnwyn/settings")
                return it.value().toObject()[member].toString();
        return QString();
    }

    QJsonObject installed() { return object(host.readFile(std::string(kEsxcliState) + "/installed.json")); }

    // How many installations the host was asked for.
    int installCalls()
    {
        int n = 0;
        for (const std::vector<std::string>& call : host.calls("esxcli"))
            n += call.size() >= 3 && call[0] == "software" &&
                 ((call[1] == "component" && call[2] == "apply") ||
                  (call[1] == "vib" && call[2] == "install"));
        return n;
    }

    // How many times the agent asked the host to reboot.
    int rebootRequests()
    {
        int n = 0;
        for (const std::vector<std::string>& call : host.calls("esxcli"))
            n += call.size() >= 3 && call[0] == "system" && call[1] == "shutdown" && call[2] == "reboot";
        return n;
    }

    // Redfish requests the controller answered after the agent's first PATCH of the item (held
    // replies are not answered); -1 before that PATCH.
    int requestsAfterFirstPatch(int id)
    {
        const QString path = (kQueuePath + QString::number(id)).toLower();
        int after = -1;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            if (r.isEmpty() || r["Held"].toBool())
                continue;
            if (after >= 0)
                ++after;
            else if (r["Method"].toString() == "PATCH" && r["Path"].toString().toLower() == path)
                after = 0;
        }
        return after;
    }

    // The k-th Redfish request (from 1) after the agent's first PATCH of the item, as "METHOD
    // path" in lower case; empty when there is none.
    std::string requestAfterFirstPatch(int id, int k)
    {
        const QString path = (kQueuePath + QString::number(id)).toLower();
        int after = -1;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            if (r.isEmpty())
                continue;
            if (after >= 0 && ++after == k)
                return (r["Method"].toString() + " " + r["Path"].toString()).toLower().toStdString();
            if (after < 0 && r["Method"].toString() == "PATCH" && r["Path"].toString().toLower() == path)
                after = 0;
        }
        return std::string();
    }

    // The faults that hold every Redfish reply once the agent's first PATCH of the item and then
    // so many more requests were answered (nimo-sim "HoldReplies"): the agent waits there for the
    // reply until the switch is taken away.
    static QJsonObject holdAfterFirstPatch(int id, int requests)
    {
        return QJsonObject{{"HoldReplies", QJsonObject{{"Path", kQueuePath + QString::number(id)},
                                                       {"Method", "PATCH"},
                                                       {"After", requests}}}};
    }

    // Redfish requests whose replies the controller holds.
    int heldReplies()
    {
        int n = 0;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
            n += v.toObject()["Redfish"].toObject()["Held"].toBool();
        return n;
    }

private:
    void seed(const QString& relative, const QJsonObject& body)
    {
        ASSERT_TRUE(seedResource("/redfish/v1/UpdateService/" + relative, body));
    }

    QTemporaryDir files;
};

inline QByteArray bundleBytes(const QList<Vib>& vibs, const QString& comp = QString(),
                              const QString& version = QString())
{
    QTemporaryDir dir;
    const QString path = dir.filePath("b.zip");
    EXPECT_TRUE(offlinebundle::writeBundle(path, vibs, comp, version));
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

inline Component softwareComponent(const QString& fileName, const QString& vib)
{
    Component c;
    c.fileName = fileName;
    c.entries = {{vib + "-bundle.zip", bundleBytes({Vib(vib, "1.0-1")})}};
    c.entry = QJsonObject{{"Name", "Driver " + vib}, {"Version", "1.0"}};
    return c;
}

inline Component firmwareComponent(const QString& fileName, int status)
{
    Vib fw("FW", "1.0-1");
    fw.files.append(
        {"/opt/Tovak_Component/FW/Execute_Component",
         QString("#!/bin/sh\necho \"flashed $*\" >> /var/vrex/Component.log\necho flashed > /tmp/flashed\n"
                 "exit %1\n")
             .arg(status)
             .toUtf8()});
    Component c;
    c.fileName = fileName;
    c.entries = {{"FW_VMw.zip", bundleBytes({fw}, "Tovak-Component-FW", "1.0")}};
    c.entry = QJsonObject{{"Name", "Firmware FW"}, {"Version", "1.0"}};
    return c;
}

inline const char kInProgress[] = R"({"ResultLog":"!WYN!","State":"InProgress"})";
inline const char kWaitDone[] =
    R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})";
// A reset item's last write: the reboot was asked for.
inline const char kResetDone[] =
    R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})";

inline QString hostTime(qint64 offsetSeconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(offsetSeconds).toString(Qt::ISODate);
}

} // namespace queuee2e
