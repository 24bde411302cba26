// Helpers shared by the command framework tests.
#pragma once

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include <unistd.h>

class CWYNMetadataInterface;

// The parser, the command object and the help and version executors keep the
// settings facade for their lifetime but never call it; these tests hand them a
// reference to storage that nothing reads or writes.
inline CWYNMetadataInterface& cmdUnusedFacade()
{
    alignas(std::max_align_t) static unsigned char storage[4096];
    return *reinterpret_cast<CWYNMetadataInterface*>(storage);
}

// Sends the run log, DEBUG lines included, to a file of its own for the test's
// lifetime.
class CCmdLogCapture
{
public:
    CCmdLogCapture()
        : m_path(QDir::tempPath() +
                 QStringLiteral("/cmd_test_%1.log").arg(QString::number(qint64(::getpid()))))
    {
        QFile::remove(m_path);
        m_logger.reset(new CLogger());
        m_logger->initialize();
        m_logger->setDebugMode(true);
        m_logger->registerLogFile(m_path, QStringLiteral("test"));
        m_oldLogger = CGlobal::gp_logger;
        m_oldName = CGlobal::g_gLogFilepath;
        CGlobal::gp_logger = m_logger.get();
        CGlobal::g_gLogFilepath = m_path;
    }
    ~CCmdLogCapture()
    {
        CGlobal::gp_logger = m_oldLogger;
        CGlobal::g_gLogFilepath = m_oldName;
        m_logger->unregisterLogFile(m_path);
        m_logger.reset();
        QFile::remove(m_path);
    }
    CCmdLogCapture(const CCmdLogCapture&) = delete;
    CCmdLogCapture& operator=(const CCmdLogCapture&) = delete;

    QString text() const
    {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }
    bool has(const QString& line) const { return text().contains(line); }
    int count(const QString& line) const { return text().count(line); }

private:
    QString m_path;
    std::unique_ptr<CLogger> m_logger;
    CLogger* m_oldLogger = nullptr;
    QString m_oldName;
};

// Runs f with standard output captured and returns what it printed.
template <typename F> std::string cmdCaptureStdout(F&& f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
