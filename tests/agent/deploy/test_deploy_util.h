// Shared set-up of the deployment command tests: the real settings facade over
// the scripted controller pages (in a test host, which holds the record folder
// and the host-program stand-ins), and executors that stand in for the
// subordinate ones a tree holds.
#ifndef TEST_DEPLOY_UTIL_H
#define TEST_DEPLOY_UTIL_H

#include "../datainterface/test_di_util.h"

#include "commandexecutor.h"
#include "jsonInterface.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "testhost.h"
#include "wynmetadatainterface.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace deploytest
{
// A subordinate executor: counts its runs, may act on the settings, returns a
// fixed result.
class CScriptedExecutor : public CCommandExecutor
{
public:
    CScriptedExecutor(CWYNMetadataInterface& metadata, int result)
        : CCommandExecutor(true, true, metadata), result(result)
    {
    }
    int execute() override
    {
        ++runs;
        if (action)
            action();
        return result;
    }
    bool isCommandAllowed() override { return true; }

    int result;
    int runs = 0;
    std::function<void()> action;
};

// Writes a file whole, its folder made first.
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// The esxcli stand-in's state inside the test host.
const QString EsxcliState = QStringLiteral("/var/lib/wyn-sim/esxcli/");

// The host booted at this time, as esxcli reports it from now on.
inline void setHostBootTime(const QDateTime& boot)
{
    writeFile(EsxcliState + QStringLiteral("boot"), QByteArray::number(boot.toSecsSinceEpoch()) + '\n');
}

// esxcli answers every call whose arguments (joined with blanks) match the
// shell pattern with this status and output, before its own answers.
inline void setEsxcliAnswer(const QString& pattern, int status, const QByteArray& out)
{
    const QString folder = QStringLiteral("/etc/wyn-sim/answers/esxcli/pattern/0001/");
    writeFile(folder + QStringLiteral("pattern"), pattern.toUtf8());
    writeFile(folder + QStringLiteral("status"), QByteArray::number(status) + '\n');
    writeFile(folder + QStringLiteral("out"), out);
}

// The arguments of every esxcli call so far (the stand-in's call record).
inline QList<QStringList> esxcliCalls()
{
    QList<QStringList> calls;
    QFile file(QStringLiteral("/var/log/wyn-sim/calls/esxcli"));
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n'))
    {
        if (line.isEmpty())
            continue;
        QStringList args = QString::fromUtf8(line).split(QChar(0x1f));
        if (!args.isEmpty() && args.last().isEmpty())
            args.removeLast();
        calls.append(args);
    }
    return calls;
}
} // namespace deploytest

class DeployTest : public DataInterfaceTest
{
protected:
    // The agent's pages on the controller and in the local records, with the
    // members of main and settings set over the usual ones.
    void start(const QJsonObject& main = QJsonObject(), const QByteArray& settings = "{}")
    {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
        QJsonObject page = di::json(di::mainPage());
        page["StagingDirectory"] = stagingFolder();
        for (auto it = main.begin(); it != main.end(); ++it)
            page[it.key()] = it.value();
        script->storePage(di::MainUri, QJsonDocument(page).toJson(QJsonDocument::Compact));
        script->storePage(di::SettingsUri, di::settingsPage(settings));
        script->storePage(di::InventoryUri, inventory);
        script->storePage(di::ManagerUri, managerPage);
        script->page("/redfish/v1/Managers/1/DateTime/", "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        ASSERT_EQ(facade->syncFromZRVToDB(true, true), 0);
        // Made by the agent, as the set command or a stage makes it.
        ASSERT_TRUE(safepath::makeOwnedFolder(stagingFolder()));
        script->clearCalls();
    }
    // The system inventory page the agent's pages start with.
    QByteArray inventory = "{\"ComponentInventory\":[]}";
    // The infrastructure manager's request page.
    QByteArray managerPage = "{\"RequestStatus\":\"Idle\",\"MessageID\":\"None\"}";

    QString stagingFolder() const { return path(QStringLiteral("staging")); }
    QJsonObject settings() const { return stored(di::SettingsUri); }
    QJsonObject mainPage() const { return stored(di::MainUri); }
    QString state() { return facade->getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")); }

    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;
};

#endif // TEST_DEPLOY_UTIL_H
