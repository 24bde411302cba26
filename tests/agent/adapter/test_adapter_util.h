#ifndef TEST_ADAPTER_UTIL_H
#define TEST_ADAPTER_UTIL_H

// Shared set-up of the REST adapter's unit tests: a private work folder for
// the REST lock, a program folder with "../schemas" beside it, a captured run
// log and the scripted Redfish client.

#include "fakeredfishlib.h"
#include "logcapture.h"
#include "global.h"
#include "logger.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// JSON texts that hold the same members, whatever their order.
inline bool sameJson(const QString& a, const QString& b)
{
    const QJsonDocument left = QJsonDocument::fromJson(a.toUtf8());
    return !left.isNull() && left == QJsonDocument::fromJson(b.toUtf8());
}
// The environment of one test: made in the test body, after
// WYN_RUN_IN_TEST_HOST where the test needs a host.
class CAdapterEnv
{
public:
    explicit CAdapterEnv(bool debugLog = false)
    {
        m_oldWork = CGlobal::g_engineTmpDir;
        QDir(m_root.path()).mkpath(QStringLiteral("work"));
        QDir(m_root.path()).mkpath(QStringLiteral("bin"));
        QDir(m_root.path()).mkpath(QStringLiteral("schemas"));
        CGlobal::g_engineTmpDir = QDir(m_root.filePath(QStringLiteral("work")));
        m_log.reset(new CLogCapture(m_root.filePath(QStringLiteral("run.log")), debugLog));
        script = std::make_shared<CFakeRedfishScript>();
        CZRVAdapter::clearNimomsgid();
        // The ciphers of the stored login come from the run-time crypto library.
        EXPECT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
    ~CAdapterEnv()
    {
        m_log.reset();
        CGlobal::g_engineTmpDir = m_oldWork;
    }
    CAdapterEnv(const CAdapterEnv&) = delete;
    CAdapterEnv& operator=(const CAdapterEnv&) = delete;

    // An adapter that waits 1 ms between attempts and talks to the script.
    std::unique_ptr<CZRVAdapter> makeAdapter(bool kyv10 = true)
    {
        return std::unique_ptr<CZRVAdapter>(
            new CZRVAdapter(programDir(), false, kyv10, 1, script->factory()));
    }
    QString programDir() const { return m_root.filePath(QStringLiteral("bin")); }
    QString schemaFile(const QString& name) const
    {
        return m_root.filePath(QStringLiteral("schemas/") + name);
    }
    bool writeSchemaFile(const QString& name, const QByteArray& bytes) const
    {
        QFile f(schemaFile(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    static QByteArray fixture(const QString& name)
    {
        QFile f(QStringLiteral(WYN_TEST_DATA_DIR "/rec/") + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    CLogCapture& log() { return *m_log; }

    std::shared_ptr<CFakeRedfishScript> script;

private:
    QTemporaryDir m_root;
    QDir m_oldWork;
    std::unique_ptr<CLogCapture> m_log;
};

class AdapterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.reset(new CAdapterEnv());
        script = m_env->script;
    }
    void TearDown() override
    {
        script.reset();
        m_env.reset();
    }
    std::unique_ptr<CZRVAdapter> makeAdapter(bool kyv10 = true) { return m_env->makeAdapter(kyv10); }
    QString programDir() const { return m_env->programDir(); }
    QString schemaFile(const QString& name) const { return m_env->schemaFile(name); }
    void writeSchemaFile(const QString& name, const QByteArray& bytes) const
    {
        ASSERT_TRUE(m_env->writeSchemaFile(name, bytes));
    }
    static QByteArray fixture(const QString& name) { return CAdapterEnv::fixture(name); }
    CLogCapture& log() { return m_env->log(); }

    std::shared_ptr<CFakeRedfishScript> script;

private:
    std::unique_ptr<CAdapterEnv> m_env;
};

#endif // TEST_ADAPTER_UTIL_H
