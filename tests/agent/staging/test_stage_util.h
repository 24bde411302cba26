// Shared set-up of the stage executor's tests: the real settings facade over
// the scripted Redfish client (its page store acting as the controller's
// pages), inside a test host that holds the record folder, and a
// clear-staging stand-in that counts its runs.
#pragma once

#include "../datainterface/test_di_util.h"

#include "commandexecutor.h"
#include "jsonInterface.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "securityutility.h"
#include "stagecommandexecutor.h"
#include "testhost.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace stagetest
{
// The clear-staging executor of a tree, as far as the stage needs it.
class CCountingClear : public CCommandExecutor
{
public:
    // A nonzero result lets a test play a failing clear; the default 0 plays a successful one.
    explicit CCountingClear(CWYNMetadataInterface& metadata, int result = 0)
        : CCommandExecutor(true, true, metadata), result(result)
    {
    }
    int execute() override
    {
        // Counted before returning, so a run that is told to fail counts as well.
        ++runs;
        return result;
    }
    bool isCommandAllowed() override { return true; }
    int runs = 0;
    int result;
};

// A verifier that passes or fails everything.
class CFixedVerifier : public CSecurityUtility
{
public:
    // One result answers all three verify calls, whatever they are given. The two key calls return
    // 0 regardless, so a failing verifier still gets past them.
    explicit CFixedVerifier(int result = 0) : result(result) {}
    int verifyComponents(QString) override { return result; }
    int verifyComponent(QString) override { return result; }
    int verifyCVNTARQFiles(QString) override { return result; }
    int importKnownComponentKeys() override { return 0; }
    int checkComponentForKnownKey(QString) override { return 0; }
    int result;
};

// The executor with its failed-dependency report open to the test.
class CTestStageExecutor : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    // Replaces the report as a whole: a second call drops the earlier files, and an empty list
    // also clears the flag, so flag and list cannot disagree.
    void setFailedDependencies(const QStringList& files)
    {
        hasFailedDependencies = !files.isEmpty();
        failedDependencyComponents.clear();
        for (const QString& file : files)
        {
            // A new record for each file, since the list holds shared pointers and a reused record
            // would show the last name everywhere.
            QSharedPointer<CHIntent> record(new CHIntent());
            record->addModifyMember(QStringLiteral("ComponentFileName"), file);
            failedDependencyComponents << record;
        }
    }
};

// Builds a component record with the keys "filename" and "name"; these differ from the
// "ComponentFileName" used in the failed-dependency report. Without a second argument the name is
// a null string.
inline QSharedPointer<CHIntent> component(const QString& file, const QString& name = QString())
{
    QSharedPointer<CHIntent> record(new CHIntent());
    record->addModifyMember(QStringLiteral("filename"), file);
    record->addModifyMember(QStringLiteral("name"), name);
    return record;
}

// Makes the missing parent folders first, because opening a file does not create them. An existing
// file is overwritten, and false is returned if it cannot be opened or is not written in full.
inline bool touch(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Hidden ones included, except the agent's own mark of the folder.
inline QStringList entries(const QString& folder)
{
    // Sorted by name and not recursive, so callers can compare with a fixed list, in which a
    // folder counts as one entry.
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    names.removeAll(QLatin1String(safepath::OwnerMarkName));
    return names;
}
} // namespace stagetest

class StageTest : public DataInterfaceTest
{
protected:
    // The pages and records of one run; settingsExtra is merged into the settings page.
    void start(const QByteArray& settingsExtra = "{}", const QString& mode = QStringLiteral("ondemand"),
               bool offline = false)
    {
        // ASSERT_TRUE returns from the function on failure, which is why start() has to be void.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        store.reset(new CJSONInterface(offline, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, offline));
        QJsonObject main = di::json(di::mainPage());
        // Only the mode differs from the standard main page.
        main["Mode"] = mode;
        script->storePage(di::MainUri, QJsonDocument(main).toJson(QJsonDocument::Compact));
        script->storePage(di::SettingsUri, di::settingsPage(settingsExtra));
        script->storePage(di::InventoryUri, "{}");
        script->storePage(di::ManagerUri, "{\"RequestStatus\":\"Idle\",\"MessageID\":\"None\"}");
        script->page("/redfish/v1/Managers/1/DateTime/", "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        facade->syncFromZRVToDB(true, true);
        // Forgets the requests made during set-up, so that later counts cover only what the test
        // itself causes.
        script->clearCalls();
        clear.reset(new stagetest::CCountingClear(*facade));
        verifier.reset(new stagetest::CFixedVerifier());
    }

    std::unique_ptr<stagetest::CTestStageExecutor> executor(bool offline = false, bool queued = false,
                                                            bool consoleOff = false)
    {
        // All waits are zero, so a test does not sleep where a real stage would.
        CStageCommandExecutor::Waits waits;
        waits.baselineFileMs = 0;
        waits.mountInsertMs = 0;
        waits.mountOwnMs = 0;
        return std::unique_ptr<stagetest::CTestStageExecutor>(new stagetest::CTestStageExecutor(
            consoleOff, true, *adapter, *facade, clear, verifier, offline, queued, waits));
    }

    // Read from the scripted client's page store and not through the facade, so the tests see what
    // arrived at the controller's side.
    QJsonObject settings() const { return stored(di::SettingsUri); }
    QStringList additionalIds() const
    {
        QStringList ids;
        // Entries with an empty identifier are unused places and are skipped; the rest keep their
        // order.
        for (const QJsonValue& entry : settings().value("AdditionalMessageIDs").toArray())
            if (!entry.toObject().value("MessageID").toString().isEmpty())
                ids << entry.toObject().value("MessageID").toString();
        return ids;
    }
    // Applies the same filter as additionalIds(), so the arguments at one position belong to the
    // identifier at the same position.
    QList<QJsonArray> additionalArgs() const
    {
        QList<QJsonArray> args;
        for (const QJsonValue& entry : settings().value("AdditionalMessageIDs").toArray())
            if (!entry.toObject().value("MessageID").toString().isEmpty())
                args << entry.toObject().value("MessageArgs").toArray();
        return args;
    }

    // Declared before the facade that is built on it; members are destroyed in reverse order, so
    // the store outlives the facade.
    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;
    // Shared with the executors, so a test can read the run count here after an executor is gone.
    QSharedPointer<stagetest::CCountingClear> clear;
    QSharedPointer<stagetest::CFixedVerifier> verifier;
};
