#include "logger.h"

#include "auditlogseam.h"
#include "global.h"

#include <QFileInfo>
#include <QLocale>
#include <QMutexLocker>

namespace
{

const char* const kTimePattern = "MMM-dd-yyyy hh:mm:ss:zzz ap";
// Health-log buffers are handed over once they grow past this size.
const int kBlackboxThreshold = 1024;

AuditLogFactory& auditLogFactory()
{
    static AuditLogFactory factory;
    return factory;
}

QString formatTime(const QDateTime& when)
{
    // The month abbreviation is always English, as on the hosts where LANG is
    // set to en_US.utf8 by the entry point.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(when, QString::fromLatin1(kTimePattern));
}

} // namespace

void setAuditLogFactory(AuditLogFactory factory)
{
    auditLogFactory() = std::move(factory);
}

CAuditLogInterface* createAuditLog()
{
    if (!auditLogFactory())
        return nullptr;
    return auditLogFactory()();
}

bool hasAuditLogFactory()
{
    return static_cast<bool>(auditLogFactory());
}

// ---------------------------------------------------------------- CLoggerPrivate

CLoggerPrivate::CLoggerPrivate(QObject* parent) : QObject(parent)
{
    m_versionHeader = QString("%1: %2")
                          .arg(QStringLiteral("WYN Version"), QString::fromLatin1(WYN_BUILD_VERSION))
                          .leftJustified(122, ' ') +
                      QStringLiteral("\n\n");
}

CLoggerPrivate::~CLoggerPrivate()
{
    qDeleteAll(m_files);
    m_files.clear();
    delete m_auditLog;
    m_auditLog = nullptr;
}

QStringList CLoggerPrivate::columnize(QString text, int width, bool boxed)
{
    QStringList pieces;
    const int pieceWidth = boxed ? width - 4 : width;
    const QStringList parts = text.split('\n', Qt::KeepEmptyParts);
    for (const QString& part : parts)
    {
        if (part.isEmpty() || pieceWidth <= 0)
        {
            pieces << (boxed ? QStringLiteral("| ") + QString(qMax(pieceWidth, 0), ' ') + QStringLiteral(" |")
                             : QString());
            continue;
        }
        QString rest = part;
        while (!rest.isEmpty())
        {
            QString piece = rest.left(pieceWidth).trimmed();
            rest = rest.mid(pieceWidth);
            if (boxed)
                piece = QStringLiteral("| ") + piece.leftJustified(pieceWidth, ' ') + QStringLiteral(" |");
            pieces << piece;
        }
    }
    return pieces;
}

void CLoggerPrivate::writeLogType3(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    QString text = typeTag + QStringLiteral(" :: ") + formatTime(when);
    if (!location.isEmpty())
        text += QStringLiteral(" :: [") + location + QStringLiteral("]");
    if (!extra.isEmpty())
        text += QStringLiteral(" :: ") + extra;
    text += QStringLiteral(" :: ");
    const QStringList pieces = columnize(message, 100, false);
    for (const QString& piece : pieces)
        text += piece + QLatin1Char('\n');
    text += QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

void CLoggerPrivate::writeLogType2(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    QString text = typeTag + QLatin1Char(' ') + formatTime(when) + QLatin1Char(' ') + location +
                   QStringLiteral("  ") + extra + QLatin1Char('\n');
    text += QStringLiteral("-- Message --\n");
    for (const QString& piece : columnize(message, 100, false))
        text += piece + QLatin1Char('\n');
    text += QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

void CLoggerPrivate::writeLogType1(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    const int w0 = m_columnWidth0;
    const int w1 = m_columnWidth1;
    QStringList left;
    left << columnize(typeTag, w0, true) << columnize(formatTime(when), w0, true)
         << columnize(location, w0, true) << columnize(extra, w0, true);
    const QStringList right = columnize(message, w1, true);
    const QString emptyLeft = QStringLiteral("| ") + QString(qMax(w0 - 4, 0), ' ') + QStringLiteral(" |");
    const QString emptyRight = QStringLiteral("| ") + QString(qMax(w1 - 4, 0), ' ') + QStringLiteral(" |");
    QString text;
    const int rows = qMax(left.size(), right.size());
    for (int i = 0; i < rows; ++i)
    {
        text += (i < left.size() ? left.at(i) : emptyLeft) + (i < right.size() ? right.at(i) : emptyRight) +
                QLatin1Char('\n');
    }
    text += QString(w0 + w1, '=') + QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

void CLoggerPrivate::writeEntry(QFile* file, const QString& text, int healthCode)
{
    file->write(text.toUtf8());
    file->flush();
    if (healthCode > 0)
        writetoBuffer(text, healthCode);
}

void CLoggerPrivate::writetoBuffer(QString text, int healthCode)
{
    QByteArray* buffer = nullptr;
    if (healthCode == 1)
        buffer = &m_componentBuffer;
    else if (healthCode == 6 || healthCode == 7)
        buffer = &m_serviceBuffer;
    else if (healthCode == 8)
        buffer = &m_installerBuffer;
    if (!buffer)
        return;
    if (buffer->isEmpty())
        buffer->append(m_versionHeader.toUtf8());
    buffer->append(text.toUtf8());
}

void CLoggerPrivate::checkWriteToBlackbox(int healthCode)
{
    if (!m_auditLog || !m_auditLog->isReady())
        return;
    QByteArray* buffer = nullptr;
    if (healthCode == 1)
        buffer = &m_componentBuffer;
    else if (healthCode == 7)
        buffer = &m_serviceBuffer;
    else if (healthCode == 8)
        buffer = &m_installerBuffer;
    if (!buffer || buffer->size() <= kBlackboxThreshold)
        return;
    // The hand-over logs lines of its own (code 0, never buffered), so the
    // buffer is copied before the call and cleared only on success.
    const QString text = QString::fromUtf8(*buffer);
    if (m_auditLog->writeLogger(text, healthCode))
        buffer->clear();
}

void CLoggerPrivate::logToBlackBox()
{
    if (!m_auditLog || !m_auditLog->isReady())
        return;
    struct
    {
        QByteArray* buffer;
        int code;
    } const order[] = {{&m_componentBuffer, 1}, {&m_serviceBuffer, 7}, {&m_installerBuffer, 8}};
    for (const auto& entry : order)
    {
        if (entry.buffer->isEmpty())
            continue;
        const QString text = QString::fromUtf8(*entry.buffer);
        if (m_auditLog->writeLogger(text, entry.code))
            entry.buffer->clear();
    }
}

void CLoggerPrivate::initializeAuditLogger()
{
    if (m_auditLog)
        return;
    m_auditLog = createAuditLog();
    if (!m_auditLog && !m_noAuditLogReported)
    {
        // Said once per run log; the buffers keep their text meanwhile.
        m_noAuditLogReported = true;
        WYN_LOG(CLogger::INFO, QStringLiteral("No audit log is available; health-log text stays buffered"),
                0);
    }
}

void CLoggerPrivate::slot_addFile(QString name, QString title, QFile* file)
{
    if (name.isEmpty() || !file)
        return;
    if (m_files.contains(name))
    {
        delete file;
        return;
    }
    m_files.insert(name, file);
    const int w = m_columnWidth0 + m_columnWidth1;
    auto line = [w](const QString& content)
    { return (QStringLiteral("*          ") + content).leftJustified(w - 1, ' ') + QStringLiteral("*\n"); };
    QString banner = QString(w, '*') + QLatin1Char('\n');
    banner += line(title);
    banner += line(formatTime(QDateTime::currentDateTime()));
    banner += line(QStringLiteral("WYN Version: ") + QString::fromLatin1(WYN_BUILD_VERSION));
    banner += QString(w, '*') + QLatin1Char('\n');
    file->write(banner.toUtf8());
    file->flush();
}

void CLoggerPrivate::slot_logMessage(QString logName, QString typeTag, QDateTime when, QString location,
                                     QString extra, QString message, int healthCode)
{
    QFile* file = m_files.value(logName, nullptr);
    if (!file)
        return;
    if (m_format == 1)
        writeLogType1(file, typeTag, when, location, extra, message, healthCode);
    else if (m_format == 2)
        writeLogType2(file, typeTag, when, location, extra, message, healthCode);
    else
        writeLogType3(file, typeTag, when, location, extra, message, healthCode);
    if (healthCode > 0)
        checkWriteToBlackbox(healthCode);
}

void CLoggerPrivate::slot_close()
{
    for (QFile* file : qAsConst(m_files))
    {
        file->close();
        delete file;
    }
    m_files.clear();
    deleteLater();
}

void CLoggerPrivate::slot_removeFile(QString name)
{
    QFile* file = m_files.take(name);
    if (file)
    {
        file->close();
        delete file;
    }
}

// ---------------------------------------------------------------- CLogger

CLogger::CLogger() : CLogger(QStringLiteral("General"), 0, true, false, LINE) {}

CLogger::CLogger(QString name, CLogger::LogMode mode, bool showLocation, bool flag, CLogger::LogFormat format)
    : m_name(name), m_mode(mode), m_format(format), m_showLocation(showLocation), m_flag(flag)
{
}

CLogger::~CLogger()
{
    if (m_private)
    {
        QMutexLocker lock(&m_mutex);
        m_private->slot_close();
        // Deleted at once rather than left to an event loop that may never
        // run again; deleting also drops the pending deferred delete.
        delete m_private;
        m_private = nullptr;
    }
}

bool CLogger::initialize()
{
    if (!m_private)
        m_private = new CLoggerPrivate();
    m_private->m_columnWidth0 = m_columnWidth0;
    m_private->m_columnWidth1 = m_columnWidth1;
    m_private->m_format = m_format;
    return m_private != nullptr;
}

bool CLogger::registerLogFile(QString name, QString title)
{
    if (name.isEmpty() || !m_private)
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_private->m_files.contains(name))
        return false;
    QFile* file = new QFile(name);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered))
    {
        delete file;
        return false;
    }
    m_private->slot_addFile(name, title, file);
    return true;
}

void CLogger::unregisterLogFile(QString name)
{
    if (!m_private)
        return;
    QMutexLocker lock(&m_mutex);
    m_private->slot_removeFile(name);
}

void CLogger::postLog(QString logName, CLogger::LogType type, QByteArray sourceFile, int line,
                      QString message, int healthCode, int)
{
    if (type == DEBUG && !m_debug)
        return;
    if (healthCode == 0 && (type == WARN || type == ERROR))
        healthCode = 7;
    if (!m_private)
        return;
    QString location;
    if (m_showLocation)
    {
        const int zero = sourceFile.indexOf('\0');
        if (zero >= 0)
            sourceFile.truncate(zero);
        const QString path = QString::fromUtf8(sourceFile);
        location = QString("%1:%2").arg(path.section('/', -1)).arg(line);
    }
    const QString tag = typeToString(type);
    const QDateTime now = QDateTime::currentDateTime();
    QMutexLocker lock(&m_mutex);
    m_private->slot_logMessage(logName, tag, now, location, QString(), message, healthCode);
}

void CLogger::postEventLog(QString text, int code, QString const& details, bool installEvent, int mode,
                           int target)
{
    if (!m_private)
        return;
    QMutexLocker lock(&m_mutex);
    m_private->initializeAuditLogger();
    if (m_private->m_auditLog)
        m_private->m_auditLog->write(text, code, details, installEvent, mode, target);
}

void CLogger::postLogsToKBX()
{
    if (!m_private)
        return;
    QMutexLocker lock(&m_mutex);
    m_private->initializeAuditLogger();
    m_private->logToBlackBox();
}

QString CLogger::typeToString(CLogger::LogType type)
{
    switch (type)
    {
    case INFO:
        return QStringLiteral("[INFO]");
    case WARN:
        return QStringLiteral("[WARN]");
    case ERROR:
        return QStringLiteral("[ERROR]");
    case DEBUG:
        return QStringLiteral("[DEBUG]");
    }
    return QStringLiteral("UNKNOWN");
}

void CLogger::setDebugMode(bool on)
{
    m_debug = on;
}

bool CLogger::getDebugMode() const
{
    return m_debug;
}

void CLogger::setColumnLength(int index, int width)
{
    if (index == 0)
        m_columnWidth0 = width;
    else if (index == 1)
        m_columnWidth1 = width;
}

int CLogger::getColumnLength(int index) const
{
    if (index == 0)
        return m_columnWidth0;
    if (index == 1)
        return m_columnWidth1;
    return 0;
}

void CLogger::setLogFormat(CLogger::LogFormat format)
{
    m_format = format;
}

CLogger::LogFormat CLogger::getLogFormat() const
{
    return m_format;
}
