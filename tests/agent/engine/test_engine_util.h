#ifndef TEST_ENGINE_UTIL_H
#define TEST_ENGINE_UTIL_H

// Shared set-up of the engine adapter tests: the settings facade over the
// scripted controller of the data interface tests, an engine folder of the
// test's own, short waits, and small stand-in engine programs for the cases
// that need no whole bundle.

#include "../datainterface/test_di_util.h"

#include "cvntarqadapter.h"
#include "jsonInterface.h"
#include "wynmetadatainterface.h"

#include <QFile>

namespace engtest
{

// The waits of an adapter under test: no grace pause, a quick watcher.
inline CCVNTARQAdapter::Waits fastWaits()
{
    CCVNTARQAdapter::Waits waits;
    waits.watcherGraceMs = 0;
    waits.watcherPollMs = 50;
    return waits;
}

inline QString dataFile(const QString& name)
{
    return QStringLiteral(WYN_SOURCE_DIR "/tests/agent/engine/data/") + name;
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

} // namespace engtest

class EngineTest : public DataInterfaceTest
{
protected:
    void SetUp() override
    {
        DataInterfaceTest::SetUp();
        m_oldTmp = CGlobal::g_tmpDir;
        CGlobal::g_tmpDir = QDir(path(QStringLiteral("work")));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
    }
    void TearDown() override
    {
        facade.reset();
        store.reset();
        CGlobal::g_tmpDir = m_oldTmp;
        DataInterfaceTest::TearDown();
    }

    // Inside a test host: the local records made from these controller pages.
    void useSettings(const QByteArray& extra = "{}",
                     const QString& requestor = QStringLiteral("OS Administrator"))
    {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        script->storePage(di::MainUri, di::mainPage(requestor));
        script->storePage(di::SettingsUri, di::settingsPage(extra));
        script->storePage(di::InventoryUri,
                          "{\"@odata.id\":\"/redfish/v1/Systems/1/cvnwyn/systeminventory/\"}");
        facade->syncFromZRVToDB(true, false);
        // The settings of the test, written as the set command writes them.
        const QJsonObject members = di::json(extra);
        for (auto it = members.begin(); it != members.end(); ++it)
        {
            if (it.value().isBool())
                ASSERT_EQ(facade->setBool(CVNTOOLS_SETTINGS_NS, it.key(), it.value().toBool()), 0);
            else if (it.value().isObject())
                ASSERT_EQ(facade->setHIntent(CVNTOOLS_SETTINGS_NS, it.key(),
                                             CHIntent::toHIntentFromJson(QString::fromUtf8(
                                                 QJsonDocument(it.value().toObject()).toJson()))),
                          0);
            else
                ASSERT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, it.key(), it.value().toString()), 0);
        }
        if (requestor != QLatin1String("OS Administrator"))
        {
            ASSERT_EQ(facade->setString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"), requestor), 0);
        }
        script->clearCalls();
    }

    QString engineFolder() const { return path(QStringLiteral("engine")); }

    std::unique_ptr<CCVNTARQAdapter> makeAdapter(bool shortDeploy = false, bool debranded = false,
                                                 const QString& source = QString())
    {
        return std::unique_ptr<CCVNTARQAdapter>(
            new CCVNTARQAdapter(engineFolder(), source.isEmpty() ? engineFolder() : source, *facade,
                                shortDeploy, debranded, engtest::fastWaits()));
    }

    // A stand-in engine program of the layout: a shell script with this body.
    void writeProgram(bool debranded, const QByteArray& body)
    {
        const QString name = debranded ? CVNTARQBINARY_DEBRANDED : CVNTARQBINARY;
        ASSERT_TRUE(engtest::writeAll(QDir(engineFolder()).filePath(QStringLiteral("x64/") + name),
                                      "#!/bin/sh\n" + body + "\n", true));
    }

    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;

private:
    QDir m_oldTmp;
};

#endif // TEST_ENGINE_UTIL_H
