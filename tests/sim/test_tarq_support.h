// Helpers of the tarq-sim tests: the bundle builder, the real host programs, and the engine run
// the way the agent runs it (absolute path, "x64" as working folder, the key line on a standard
// input that stays open).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace tarqsim
{

inline QString resources()
{
    return QStringLiteral(WYN_BINARY_DIR "/resources");
}

inline QString builder()
{
    return QStringLiteral(WYN_SOURCE_DIR "/sim/tarq/tarq-bundle");
}

// The bundles are signed with the build's test keys; a build with a maker's resource set has none.
#define TARQ_REQUIRE_TEST_KEYS()                                                                             \
    do                                                                                                       \
    {                                                                                                        \
        if (!QFileInfo::exists(tarqsim::resources() + "/private/NEWNIMO5.key"))                              \
            GTEST_SKIP() << "no test keys in " << tarqsim::resources().toStdString();                        \
    } while (0)

struct ProcRun
{
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    std::string describe() const
    {
        return "exit " + std::to_string(exitCode) + (crashed ? " (crashed)" : "") +
               (timedOut ? " (timed out)" : "") + "\nstdout: " + out.toStdString() +
               "\nstderr: " + err.toStdString();
    }
};

// Runs a program. With keepStdinOpen the input is written and standard input stays open, as the
// agent leaves it for the engine.
inline ProcRun run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
                   const QString& cwd = QString(), const std::map<QString, QString>& env = {},
                   int timeoutMs = 120000, bool keepStdinOpen = false)
{
    QProcess p;
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& kv : env)
        e.insert(kv.first, kv.second);
    p.setProcessEnvironment(e);
    p.start(program, args);
    ProcRun r;
    if (!p.waitForStarted(30000))
    {
        r.err = p.errorString().toUtf8();
        return r;
    }
    r.started = true;
    p.write(input);
    p.waitForBytesWritten(5000);
    if (!keepStdinOpen)
        p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs))
    {
        r.timedOut = true;
        p.kill();
        p.waitForFinished(10000);
    }
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = r.crashed || r.timedOut ? -1 : p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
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
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Builds a bundle from a JSON description into out (which must not exist or be empty).
inline ProcRun buildBundle(const QString& description, const QString& out, bool iso = false)
{
    QStringList args{QStringLiteral("-"), out, QStringLiteral("--resources"), resources()};
    if (!iso)
        args << QStringLiteral("--no-iso");
    return run(builder(), args, description.toUtf8());
}

// The input file as the agent's cipher writes it: AES-128-CBC, zero IV, no further padding, over a
// leading block of 16 bytes of value p, the Latin-1 text and p bytes of value p (p = 0 when the
// text fills whole blocks); lower-case hexadecimal. Made with the openssl program.
inline QByteArray encryptLikeAgent(const QString& plain, const QString& keyHex)
{
    const QByteArray text = plain.toLatin1();
    const int p = text.size() % 16 ? 16 - text.size() % 16 : 0;
    const QByteArray buffer = QByteArray(16, char(p)) + text + QByteArray(p, char(p));
    const ProcRun r = run(QStringLiteral("openssl"),
                          {"enc", "-aes-128-cbc", "-K", keyHex, "-iv", QString(32, '0'), "-nopad"}, buffer);
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    return r.out.toHex();
}

// The newest run record the engine wrote.
inline QJsonObject lastRunRecord()
{
    const QStringList runs =
        QDir(QStringLiteral("/var/log/wyn-sim/tarq/runs")).entryList({"*.json"}, QDir::Files, QDir::Name);
    if (runs.isEmpty())
        return QJsonObject();
    return QJsonDocument::fromJson(readAll("/var/log/wyn-sim/tarq/runs/" + runs.last())).object();
}

inline void setControl(const QByteArray& json)
{
    ASSERT_TRUE(writeAll(QStringLiteral("/etc/wyn-sim/tarq/control.json"), json));
}

} // namespace tarqsim
