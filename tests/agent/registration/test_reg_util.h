// Shared set-up of the registration command tests: the real settings facade,
// data interface and adapter over the scripted Redfish client (its page store
// acting as the controller's pages), in a test host that holds the record
// folder, and a service manager that plays the host's service.
#ifndef TEST_REG_UTIL_H
#define TEST_REG_UTIL_H

#include "../datainterface/test_di_util.h"

#include "cvntoolsservicemanager.h"
#include "jsonInterface.h"
#include "testhost.h"
#include "wynmetadatainterface.h"

#include <QStringList>

// Answers each status query with the next scripted status (the last one
// stands) and records every call.
class CFakeServiceManager : public CCVNToolsServiceManager
{
public:
    explicit CFakeServiceManager(QList<int> statuses) : statuses(statuses) {}
    int getServiceStatus() override
    {
        calls << QStringLiteral("status");
        return statuses.size() > 1 ? statuses.takeFirst() : statuses.value(0, 10);
    }
    int startService() override { return note(QStringLiteral("start"), startResult); }
    int stopService() override { return note(QStringLiteral("stop"), stopResult); }
    int installService(QString path) override
    {
        return note(QStringLiteral("install ") + path, installResult);
    }
    int unInstallService() override { return note(QStringLiteral("uninstall"), uninstallResult); }
    // The calls other than status queries.
    QStringList actions() const
    {
        QStringList done;
        for (const QString& call : calls)
        {
            if (call != QLatin1String("status"))
                done << call;
        }
        return done;
    }

    QList<int> statuses;
    QStringList calls;
    int startResult = 0;
    int stopResult = 0;
    int installResult = 0;
    int uninstallResult = 0;

private:
    int note(const QString& call, int result)
    {
        calls << call;
        return result;
    }
};

class RegistrationTest : public DataInterfaceTest
{
protected:
    // The agent's pages with the given mode and settings members, pulled into
    // the local records.
    void start(const QString& mode, const QByteArray& settingsExtra = "{}",
               const QByteArray& mainExtra = "{}")
    {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
        QJsonObject main = di::json(di::mainPage());
        main["Mode"] = mode;
        const QJsonObject more = di::json(mainExtra);
        for (auto it = more.begin(); it != more.end(); ++it)
            main[it.key()] = it.value();
        script->storePage(di::MainUri, QJsonDocument(main).toJson(QJsonDocument::Compact));
        script->storePage(di::SettingsUri, di::settingsPage(settingsExtra));
        script->storePage(di::InventoryUri, "{}");
        // The controller's provider collection, without the agent's provider.
        script->page(QStringLiteral("/redfish/v1/Providers/"), "{\"Members\":[]}");
        facade->syncFromZRVToDB(true, false);
        script->clearCalls();
    }
    // The controller answers no version query: every check of it fails.
    void controllerUnreachable() { script->setFirmwareVersion(5, 2.72f, 1); }
    QSharedPointer<CFakeServiceManager> manager(QList<int> statuses)
    {
        return QSharedPointer<CFakeServiceManager>(new CFakeServiceManager(statuses));
    }

    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;
};

#endif // TEST_REG_UTIL_H
