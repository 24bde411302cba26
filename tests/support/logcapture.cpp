/*
 * Swaps the process-wide logger for one that writes to a private file, so a test can read back
 * what an operation logged. The constructor saves both globals and the destructor restores them,
 * so nested captures must end in reverse order. Each query reads the file afresh.
 */
#include "logcapture.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>

#include <unistd.h>

namespace
{

QString freshPath()
{
    static std::atomic<int> next{0};
    // A folder of the test's own: the agent opens no file directly in a
    // world-writable folder such as /tmp.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/wyn_test_logs_XXXXXX"));
    return folder.path() +
           QStringLiteral("/wyn_test_log_%1_%2.log").arg(qint64(::getpid())).arg(next.fetch_add(1));
}

} // namespace

CLogCapture::CLogCapture(const QString& path, bool debug) : m_path(path.isEmpty() ? freshPath() : path)
{
    // Lines left at this path by an earlier run must not match.
    QFile::remove(m_path);
    m_logger.reset(new CLogger());
    m_logger->initialize();
    m_logger->setDebugMode(debug);
    m_logger->registerLogFile(m_path, QStringLiteral("test"));
    m_oldLogger = CGlobal::gp_logger;
    m_oldName = CGlobal::g_gLogFilepath;
    CGlobal::gp_logger = m_logger.get();
    CGlobal::g_gLogFilepath = m_path;
}

CLogCapture::~CLogCapture()
{
    // Restored first, so gp_logger never points at the freed logger.
    CGlobal::gp_logger = m_oldLogger;
    CGlobal::g_gLogFilepath = m_oldName;
    m_logger->unregisterLogFile(m_path);
    m_logger.reset();
    QFile::remove(m_path);
}

QString CLogCapture::text() const
{
    QFile f(m_path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool CLogCapture::has(const QString& line) const
{
    const QString all = text();
    return all.contains(line) || all.contains(wrapped(line));
}

int CLogCapture::count(const QString& line) const
{
    return text().count(line.size() > 100 ? wrapped(line) : line);
}

QString CLogCapture::wrapped(const QString& message)
{
    QStringList pieces;
    for (const QString& part : message.split(QLatin1Char('\n')))
    {
        if (part.isEmpty())
            pieces << QString();
        // A part of 250 characters gives pieces of 100, 100 and 50; an empty part never enters
        // this loop, hence the blank piece added above.
        for (int at = 0; at < part.size(); at += 100)
            pieces << part.mid(at, 100).trimmed();
    }
    return pieces.join(QLatin1Char('\n'));
}
