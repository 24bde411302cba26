// Shared helpers of the core-utility tests.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <utility>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "auditlogseam.h"
#include "global.h"
#include "logger.h"

// An audit log that records what the run log hands it. Like the real one,
// each hand-over writes a run-log line of its own with code 0.
class CFakeAuditLog : public CAuditLogInterface
{
public:
    struct Event
    {
        QString text;
        int code;
        QString details;
        bool installEvent;
        int mode;
        int target;
    };
    bool ready = true;
    bool accept = true;
    std::vector<std::pair<QString, int>> handedOver;
    std::vector<Event> events;

    bool isReady() const override { return ready; }
    bool writeLogger(QString text, int codeType) override
    {
        handedOver.emplace_back(text, codeType);
        WYN_LOG(CLogger::INFO, QString("The return code from Vaviveda is: %1").arg(accept ? 0 : 1), 0);
        return accept;
    }
    bool write(QString text, int code, QString const& details, bool installEvent, int mode,
               int target) override
    {
        events.push_back({text, code, details, installEvent, mode, target});
        return true;
    }
};

// Points the work folder at a fresh temporary folder and opens a run log there;
// everything is put back at the end.
class CRunLogFixture
{
public:
    explicit CRunLogFixture(const QString& runName = QStringLiteral("wyn"))
    {
        CGlobal::unInitializeWYNLogger();
        m_savedWorkDir = CGlobal::g_engineTmpDir;
        CGlobal::setTempDir(m_dir.path());
        CGlobal::initializeWYNLogger(runName);
    }
    ~CRunLogFixture()
    {
        CGlobal::unInitializeWYNLogger();
        CGlobal::g_gLogFilepath = QStringLiteral("");
        CGlobal::g_engineTmpDir = m_savedWorkDir;
        setAuditLogFactory(AuditLogFactory());
    }
    QString workDir() const { return CGlobal::g_engineTmpDir.absolutePath(); }
    QByteArray logBytes() const
    {
        QFile file(CGlobal::g_gLogFilepath);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    QString logText() const { return QString::fromUtf8(logBytes()); }
    CLoggerPrivate* privatePart() const
    {
        return CGlobal::gp_logger ? CGlobal::gp_logger->privatePart() : nullptr;
    }

private:
    QTemporaryDir m_dir;
    QDir m_savedWorkDir;
};

// ---- Inside a test host: the stand-ins' answer tables and call records ----

#include <QCryptographicHash>

// Every call of the stand-in without a more exact answer gets this one.
inline void hostDefaultAnswer(const QString& program, int status, const QByteArray& out,
                              const QByteArray& err = QByteArray())
{
    const QString dir = "/etc/wyn-sim/answers/" + program + "/default";
    QDir().mkpath(dir);
    auto put = [&dir](const char* name, const QByteArray& bytes)
    {
        QFile f(dir + "/" + name);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    };
    put("out", out);
    put("err", err);
    put("status", QByteArray::number(status) + "\n");
}

// The answer for exactly these arguments (joined with single blanks).
inline void hostExactAnswer(const QString& program, const QString& args, int status, const QByteArray& out)
{
    const QByteArray key = QCryptographicHash::hash(args.toUtf8(), QCryptographicHash::Md5).toHex();
    const QString dir = "/etc/wyn-sim/answers/" + program + "/exact/" + QString::fromLatin1(key);
    QDir().mkpath(dir);
    QFile o(dir + "/out");
    o.open(QIODevice::WriteOnly | QIODevice::Truncate);
    o.write(out);
    QFile s(dir + "/status");
    s.open(QIODevice::WriteOnly | QIODevice::Truncate);
    s.write(QByteArray::number(status) + "\n");
    QFile a(dir + "/args");
    a.open(QIODevice::WriteOnly | QIODevice::Truncate);
    a.write(args.toUtf8());
}

// The calls of a stand-in so far, each as its arguments joined with blanks.
inline QStringList hostCalls(const QString& program)
{
    QFile f("/var/log/wyn-sim/calls/" + program);
    QStringList calls;
    if (!f.open(QIODevice::ReadOnly))
        return calls;
    for (QByteArray line : f.readAll().split('\n'))
    {
        if (line.isEmpty())
            continue;
        if (line.endsWith('\037'))
            line.chop(1);
        calls << QString::fromUtf8(line.replace('\037', ' '));
    }
    return calls;
}

inline void hostClearAnswers(const QString& program)
{
    QDir("/etc/wyn-sim/answers/" + program).removeRecursively();
}

// Writes a file whole, making its folder.
inline void put(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A file's bytes: empty (get) or "<none>" (bytesOf) when it cannot be read.
inline QByteArray get(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

inline QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// What lstat says of a path (zeroes when it cannot), and its permission bits.
inline struct stat statOf(const QString& path)
{
    struct stat st = {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

inline mode_t modeOf(const QString& path)
{
    return statOf(path).st_mode & 07777;
}

// Every entry under root, hidden ones included, relative and sorted.
inline QStringList tree(const QString& root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}
