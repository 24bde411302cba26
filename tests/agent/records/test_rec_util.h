// Helpers shared by the record and store tests.
#pragma once

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <memory>
#include <string>

#include <unistd.h>

// Sends the run log to a file of its own for the test's lifetime, so a test can
// look for the lines an operation wrote.
class CRecLogCapture
{
public:
    explicit CRecLogCapture(
        const QString& path = QDir::tempPath() +
                              QStringLiteral("/rec_test_%1.log").arg(QString::number(qint64(::getpid()))))
        : m_path(path)
    {
        QFile::remove(m_path);
        m_logger.reset(new CLogger());
        m_logger->initialize();
        m_logger->registerLogFile(m_path, QStringLiteral("test"));
        m_oldLogger = CGlobal::gp_logger;
        m_oldName = CGlobal::g_gLogFilepath;
        CGlobal::gp_logger = m_logger.get();
        CGlobal::g_gLogFilepath = m_path;
    }
    ~CRecLogCapture()
    {
        CGlobal::gp_logger = m_oldLogger;
        CGlobal::g_gLogFilepath = m_oldName;
        m_logger->unregisterLogFile(m_path);
        m_logger.reset();
        QFile::remove(m_path);
    }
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

inline std::string recFixture(const char* name)
{
    QFile f(QStringLiteral(WYN_TEST_DATA_DIR "/rec/") + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

inline std::string recFileText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

inline void recWriteFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text);
}
