/*
 * Provides the fixture, sample pages and fakes that the data interface tests run on. The fixture
 * builds a real adapter and data interface whose client is CBlobRedfishLib: blob commands go to
 * BlobStore, other operations to the scripted client. Script and blob are held by shared pointers,
 * so pages, keys and recorded calls outlive a rebuilt adapter and can be checked afterwards. A
 * test that wants another script must assign it before calling makeInterface, because the factory
 * keeps the pointer it was given.
 */
#ifndef TEST_DI_UTIL_H
#define TEST_DI_UTIL_H

// Shared set-up of the data interface and settings facade tests: the real
// REST adapter over the scripted Redfish client (its page store acting as the
// controller's pages), a blob store behind the client's "cvngooey" word, a
// private work folder and a captured run log.

#include "../adapter/fakeredfishlib.h"
#include "logcapture.h"

#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "tarqloggatherer.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace di
{

// The sub-page addresses below are appended to this one, so it must keep its trailing slash and
// stay defined before them.
const QString MainUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn/");
const QString SettingsUri = MainUri + QStringLiteral("settings/");
const QString InventoryUri = MainUri + QStringLiteral("systeminventory/");
const QString TasksUri = MainUri + QStringLiteral("tasksettings/");
const QString ManagerUri =
    QStringLiteral("/redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/");
const QString ManagerTasksUri = QStringLiteral("/redfish/v1/systems/1/cvnserversettings/tasksettings/");

// Controller pages the agent accepts.
inline QByteArray mainPage(const QString& requestor = QStringLiteral("OS Administrator"))
{
    // The page is returned as written, not serialized again, so tests can replace pieces of its
    // text. The requestor is inserted without escaping; a quote or backslash in it would break the
    // JSON.
    return QStringLiteral(
               "{\"ServiceState\":\"Disabled\",\"ServiceVersion\":\"2.7.1.0\",\"Mode\":\"ondemand\","
               "\"PollingIntervalInMinutes\":5,\"OperationRequestor\":\"%1\",\"StagingDirectory\":"
               "\"/tmp/wyn/stagingdirectory\",\"IsSelfUpdate\":false,\"CVNTARQPID\":0,\"LastBootUptime\":"
               "\"None\",\"LastOperationTime\":\"None\",\"Verify\":\"autoVerify\",\"SelfUpdateStatus\":"
               "\"None\",\"WYNCompName\":\"\",\"@odata.type\":\"#WYN.v2_7_1.WYN\"}")
        .arg(requestor)
        .toUtf8();
}

// The settings page with members replaced or added from extra (a JSON object text).
inline QByteArray settingsPage(const QByteArray& extra = "{}")
{
    QJsonObject page =
        QJsonDocument::fromJson(
            "{\"AdditionalBaseline\":\"None\",\"IgnoreWarnings\":false,\"InstallationOptions\":{"
            "\"Downgrade\":false,"
            "\"FirmwareOnly\":false,\"Rewrite\":false,\"SoftwareOnly\":false},\"MessageID\":\"None\","
            "\"InstallOrStageOccurredViaMode\":\"None\",\"OptionalComponents\":{\"TLX\":false,\"SNMP\":false,"
            "\"WBEM\":false},\"RebootOptions\":{\"Action\":\"IfNeeded\",\"DelaySeconds\":60,"
            "\"RebootMessage\":"
            "\"Rebooting this server\"},\"RebootAllowed\":false,\"RequestStatus\":\"Idle\",\"SaveLogs\":true,"
            "\"TpmByPassFlag\":true,\"Schedule\":{\"DateTime\":\"\",\"Recurrence\":0,\"ScheduleType\":\"\","
            "\"ScheduleStatus\":\"\",\"ScheduleOptions\":\"\"},\"OperationMode\":\"Online\",\"UriBaseline\":"
            "\"None\",\"StageRetryCount\":2,\"StageRetryDelay\":600,\"UriBaselineVersion\":\"\","
            "\"InstallSet\":[],"
            "\"AdditionalMessageIDs\":[],\"DirectDeploy\":false,\"EnableNimoQueuedUpdates\":true,"
            "\"WaitTimeInSeconds\":0,\"UpdateSubOperationAllowed\":\"Ignore\"}")
            .object();
    // Members are replaced whole at the top level and not merged deeper: an extra of
    // {"Schedule":{"Recurrence":1}} would leave Schedule with that single member. Text that does
    // not parse gives an empty object, so the page then stays at its defaults.
    const QJsonObject more = QJsonDocument::fromJson(extra).object();
    for (auto it = more.begin(); it != more.end(); ++it)
        page[it.key()] = it.value();
    return QJsonDocument(page).toJson(QJsonDocument::Compact);
}

// Comparing parsed objects makes the tests independent of member order and spacing. Malformed
// text, or an array, gives an empty object.
inline QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The controller's blob store: command lines in, keys and contents kept.
struct BlobStore
{
    // A sorted map, so a listing returns the keys in key order.
    QMap<QString, QByteArray> keys;
    // Filled before a command is looked at, so failed and unknown commands are recorded too.
    QStringList commands;
    // Permission bits of the file each key was last written from.
    QMap<QString, int> modes;
    // Writes of these keys fail (result 1) every time.
    QSet<QString> failingKeys;
    bool failListing = false;

    // Splits the line at single spaces and works by position: word 0 is the command, word 2 the
    // key and word 6 the file to write from. A path with a space in it would be cut, so test
    // folders must not contain one. A word past the end reads as an empty string. The result is 0
    // for success and 1 for any failure.
    RetCode run(const QString& commandLine, QByteArray& output)
    {
        commands.append(commandLine);
        const QStringList words = commandLine.split(QLatin1Char(' '));
        if (words.value(0) == QLatin1String("--list"))
        {
            if (failListing)
                return 1;
            // Only a listing touches output; the other commands leave it as the caller passed it.
            output.clear();
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                output += it.key().toUtf8() + '\n';
            return 0;
        }
        const QString key = words.value(2);
        // Deleting a key that is not there is a failure, since remove then returns 0. The entry in
        // modes stays after a delete.
        if (words.value(0) == QLatin1String("--delete"))
            return keys.remove(key) ? 0 : 1;
        if (words.value(0) == QLatin1String("--write"))
        {
            // Checked before the file is opened, so a failing write leaves the key's earlier
            // content and mode in place.
            if (failingKeys.contains(key))
                return 1;
            QFile file(words.value(6));
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            keys[key] = file.readAll();
            struct stat info;
            // lstat looks at the path itself and not at a link's target. The mask drops the file
            // type and keeps the permission bits: 0100600 for a regular file becomes 0600.
            if (::lstat(QFile::encodeName(words.value(6)).constData(), &info) == 0)
                modes[key] = int(info.st_mode & 07777);
            return 0;
        }
        return 1;
    }
};

class CBlobRedfishLib : public CFakeRedfishLib
{
public:
    CBlobRedfishLib(std::shared_ptr<CFakeRedfishScript> script, std::shared_ptr<BlobStore> blob,
                    const FakeLogin& login)
        : CFakeRedfishLib(script, login), m_blob(blob)
    {
    }
    RetCode executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                               QString& etag, int retry) override
    {
        // For this operation the link carries the whole command line. The call ends here and is
        // not passed on to the scripted client, so tests look for it in BlobStore::commands.
        if (operation.compare(REST_CVNGOOEY, Qt::CaseInsensitive) == 0)
            return m_blob->run(link, output);
        return CFakeRedfishLib::executeRedfishCall(operation, link, body, output, etag, retry);
    }

private:
    std::shared_ptr<BlobStore> m_blob;
};

// An engine whose log gathering makes an archive of a chosen size.
class CFakeLogGatherer : public CTARQLogGatherer
{
public:
    CFakeLogGatherer(const QString& folder, qint64 size, bool makes = true)
        : m_folder(folder), m_size(size), m_makes(makes)
    {
    }
    bool isTARQDebranded(QString) override { return false; }
    // The prefix and folder are noted even when no archive is to be made, so a test can check the
    // request in the failing case as well.
    bool gatherLogs(QString prefix, bool, bool, QString engineFolder, QString& archivePath,
                    bool withAgentLogs, bool) override
    {
        prefixes.append(prefix);
        folders.append(engineFolder);
        withAgent = withAgentLogs;
        if (!m_makes)
            return false;
        archivePath = QDir(m_folder).absoluteFilePath(prefix + QStringLiteral("_gatherlogs.zip"));
        QFile file(archivePath);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QByteArray bytes(int(m_size), '\0');
        // Each chunk is filled with one letter: chunk 0 with 'a', chunk 1 with 'b', and chunk 26
        // with 'a' again. A chunk that is lost or out of order therefore shows in the content.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + (i / CZRVInterface::BLOB_CHUNK_SIZE) % 26);
        file.write(bytes);
        return true;
    }
    QStringList prefixes;
    QStringList folders;
    bool withAgent = false;

private:
    QString m_folder;
    qint64 m_size;
    bool m_makes;
};
} // namespace di

class DataInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // The work folder is global, so the old value is kept here and put back in TearDown;
        // otherwise later tests would point into a deleted folder.
        m_oldWork = CGlobal::g_engineTmpDir;
        for (const char* folder : {"work", "bin", "schemas", "engine"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
        CGlobal::g_engineTmpDir = QDir(path(QStringLiteral("work")));
        // Capture starts before the adapter is built, so lines logged during its construction are
        // caught as well.
        m_log.reset(new CLogCapture(path(QStringLiteral("run.log"))));
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        blob = std::make_shared<di::BlobStore>();
        // A static call: what it clears is not tied to one adapter and would carry over from an
        // earlier test.
        CZRVAdapter::clearNimomsgid();
        makeInterface(true, false);
    }
    void TearDown() override
    {
        // The data interface was built on a reference to the adapter, so it goes first. An engine
        // that a test installed is removed before the log capture ends.
        dataInterface.reset();
        adapter.reset();
        CTARQLogGatherer::install(nullptr);
        m_log.reset();
        CGlobal::g_engineTmpDir = m_oldWork;
    }

    // A new adapter and data interface (the pages cached so far are dropped).
    void makeInterface(bool kyv10, bool offline)
    {
        // Replacing the adapter destroys the old one, so the data interface that refers to it has
        // to go before that.
        dataInterface.reset();
        // Local copies let the factory hold the shared pointers themselves and not the fixture.
        // Assigning a new script to the member later does not affect an adapter already built.
        auto script = this->script;
        auto blob = this->blob;
        CZRVAdapter::RedfishLibFactory factory =
            [script, blob](const QString& user, const QString& password, bool isKyv10, const QString& cert,
                           const QString& key, const QString& keyPassword) -> CRedfishLib*
        {
            FakeLogin login{user, password, isKyv10, cert, key, keyPassword};
            script->noteLogin(login);
            return new di::CBlobRedfishLib(script, blob, login);
        };
        adapter.reset(new CZRVAdapter(path(QStringLiteral("bin")), offline, kyv10, 1, factory));
        dataInterface.reset(new CZRVInterface(*adapter, offline, 1));
    }

    QString path(const QString& name) const { return m_root.filePath(name); }
    CLogCapture& log() { return *m_log; }
    QJsonObject stored(const QString& uri) const { return di::json(script->storedPage(uri)); }
    // The JSON bodies sent with an operation to a URI, in order.
    QList<QJsonObject> sent(const QString& op, const QString& uri) const
    {
        // Only calls whose address equals uri exactly are taken, so a missing trailing slash gives
        // an empty list, not an error.
        QList<QJsonObject> bodies;
        for (const FakeCall& call : script->callsOf(op))
        {
            if (call.uri == uri)
                bodies.append(di::json(call.payload.toUtf8()));
        }
        return bodies;
    }

    std::shared_ptr<CFakeRedfishScript> script;
    std::shared_ptr<di::BlobStore> blob;
    // Declared before dataInterface, so it is destroyed after it even without TearDown.
    std::unique_ptr<CZRVAdapter> adapter;
    std::unique_ptr<CZRVInterface> dataInterface;

private:
    // Deletes itself and its content when the fixture is destroyed, which is after TearDown has
    // closed the log inside it.
    QTemporaryDir m_root;
    QDir m_oldWork;
    std::unique_ptr<CLogCapture> m_log;
};

#endif // TEST_DI_UTIL_H
