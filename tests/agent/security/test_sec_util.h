// Helpers shared by the security tests: a run log of the test's own, the crypto table, and the
// real host programs that make keys, signatures and packages.
#pragma once

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

// Sends the run log to a file of its own for the test's lifetime. The log wraps long messages at
// 100 columns, so messages are compared with their white space taken out.
class CSecLog
{
public:
    CSecLog()
    {
        m_path = m_dir.filePath(QStringLiteral("run.log"));
        m_logger.reset(new CLogger());
        m_logger->initialize();
        m_logger->registerLogFile(m_path, QStringLiteral("test"));
        m_logger->setDebugMode(true);
        m_oldLogger = CGlobal::gp_logger;
        m_oldName = CGlobal::g_gLogFilepath;
        CGlobal::gp_logger = m_logger.get();
        CGlobal::g_gLogFilepath = m_path;
    }
    ~CSecLog()
    {
        CGlobal::gp_logger = m_oldLogger;
        CGlobal::g_gLogFilepath = m_oldName;
        m_logger->unregisterLogFile(m_path);
        m_logger.reset();
    }
    QString text() const
    {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }
    static QString squeeze(QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); }
    // Messages in log order, each as "[TYPE]" + the message without white space.
    QStringList entries() const
    {
        QStringList out;
        static const QRegularExpression entry(
            QStringLiteral("^(\\[[A-Z]+\\]) :: [^\n]*? :: \\[[^\\]\n]*\\] :: (.*?)\n\n"),
            QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
        QRegularExpressionMatchIterator it = entry.globalMatch(text());
        while (it.hasNext())
        {
            const QRegularExpressionMatch m = it.next();
            out << m.captured(1) + squeeze(m.captured(2));
        }
        return out;
    }
    // Whether a message of that type ("ERROR", "INFO", ...) equal to msg was logged.
    bool has(const QString& type, const QString& msg) const
    {
        return entries().contains(QStringLiteral("[") + type + QStringLiteral("]") + squeeze(msg));
    }
    int count(const QString& type, const QString& msg) const
    {
        return entries().count(QStringLiteral("[") + type + QStringLiteral("]") + squeeze(msg));
    }
    // Index of the first such message, or -1.
    int indexOf(const QString& type, const QString& msg) const
    {
        return entries().indexOf(QStringLiteral("[") + type + QStringLiteral("]") + squeeze(msg));
    }
    bool contains(const QString& piece) const { return squeeze(text()).contains(squeeze(piece)); }
    void clear() const { QFile(m_path).resize(0); }

private:
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<CLogger> m_logger;
    CLogger* m_oldLogger = nullptr;
    QString m_oldName;
};

inline void secEnsureCrypto()
{
    if (!CGlobal::g_openSSLHandle)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
}

struct CSecRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program of the machine (or of the test host) and waits for it.
inline CSecRun secRun(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
                      const QString& workDir = QString(), const QStringList& env = QStringList())
{
    QProcess p;
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    if (!env.isEmpty())
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        p.setProcessEnvironment(e);
    }
    p.start(program, args);
    CSecRun r;
    if (!p.waitForStarted(30000))
    {
        r.err = "could not start " + program.toUtf8();
        return r;
    }
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(300000);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QByteArray secOpenssl(const QStringList& args, const QByteArray& input = QByteArray())
{
    const CSecRun r = secRun(QStringLiteral("openssl"), args, input);
    EXPECT_EQ(r.exitCode, 0) << "openssl " << args.join(' ').toStdString() << ": " << r.err.toStdString();
    return r.out;
}

inline bool secWrite(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

inline QByteArray secRead(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// The test resource set the build made: private halves, the engine and bundle its manifests describe.
inline QString secResources()
{
    return QStringLiteral(WYN_BINARY_DIR "/resources");
}

// Skips the test when the agent was built with a maker's resource set (no private halves here).
#define SEC_REQUIRE_TEST_RESOURCES()                                                                         \
    do                                                                                                       \
    {                                                                                                        \
        if (!QFileInfo::exists(secResources() + "/private/NEWNIMO5.key"))                                    \
            GTEST_SKIP() << "the agent holds a maker's resource set; no test keys to sign with";             \
    } while (0)

// Writes a signature file for dataFile in the engine's format: a text header with the Base64
// signature, then the signed image part (from its marker on), over which and the data file's bytes
// the RSA SHA-512 signature is made.
inline void secSignEngineFile(const QString& dataFile, const QString& signatureFile,
                              const QString& privateKey)
{
    const QByteArray image = QByteArray("ZKIMAGE\0engine-signature\x01\x02", 26);
    QTemporaryDir dir;
    const QString signedPart = dir.filePath("signed.bin");
    ASSERT_TRUE(secWrite(signedPart, image + secRead(dataFile)));
    const QByteArray signature = secOpenssl({"dgst", "-sha512", "-sign", privateKey, signedPart});
    ASSERT_FALSE(signature.isEmpty());
    QByteArray b64 = signature.toBase64(), wrapped;
    for (int i = 0; i < b64.size(); i += 64)
        wrapped += b64.mid(i, 64) + "\n";
    ASSERT_TRUE(secWrite(signatureFile, "Name: " + QFileInfo(dataFile).fileName().toUtf8() +
                                            "\nSignature: " + wrapped + "Fingerprint Length: 20\n" + image));
}

inline QStringList secFiles(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}
