/*
 * Writes run-log entries to registered files and collects coded entries for the controller's
 * health log. postLog() masks and escapes a message, and logStamped() lays it out under m_mutex;
 * writeEntry() sends the text to the file and, for a positive code, on to a buffer. Hand-overs and
 * events wait in one queue, m_pendingPosts, which postPending() drains with the lock let go,
 * because the audit log may log lines itself. initialize() has to come first, then
 * registerLogFile(); without them an entry goes nowhere.
 */
#include "logger.h"

#include "auditlogseam.h"
#include "global.h"
#include "secretmask.h"
#include "workfolder.h"

#include <QFileInfo>
#include <QLocale>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Read by the QLocale fallback in formatTime(); formatStamp() writes the same layout by hand, so a
// change here needs the same change there.
const char* const kTimePattern = "MMM-dd-yyyy hh:mm:ss:zzz ap";
// Health-log buffers are handed over once they grow past this size.
const int kBlackboxThreshold = 1024;

AuditLogFactory& auditLogFactory()
{
    // A function-local static is made on first use, so a factory can be set even while other
    // static objects are still being constructed.
    static AuditLogFactory factory;
    return factory;
}

// One time stamp's fields, in local time.
struct StampFields
{
    int year;
    int month; // 1 to 12
    int day;
    int hour; // 0 to 23
    int minute;
    int second;
    int msec;
};

// Writes value right-aligned with leading zeros and moves out past it: 7 at width 3 gives "007".
// Digits beyond the width are lost, and a negative value would not give digits, so callers keep
// values in range.
void putDigits(QChar*& out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i)
    {
        out[i] = QLatin1Char(static_cast<char>('0' + value % 10));
        value /= 10;
    }
    out += width;
}

// "MMM-dd-yyyy hh:mm:ss:zzz ap" with English month names, as QLocale's English
// formatting writes it, built by hand: the entry point sets LANG to en_US.utf8
// on the hosts, and a QLocale per entry costs more than the write itself.
QString formatStamp(const StampFields& f)
{
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // 27 is the exact length of the pattern. The characters start uninitialized, so the writes
    // below must fill every one of them; a changed layout needs a changed length.
    QString text(27, Qt::Uninitialized);
    QChar* out = text.data();
    // The clamp keeps the table index within 0 to 11 whatever month is passed in.
    const char* month = months[qBound(1, f.month, 12) - 1];
    for (int i = 0; i < 3; ++i)
        *out++ = QLatin1Char(month[i]);
    *out++ = QLatin1Char('-');
    putDigits(out, f.day, 2);
    *out++ = QLatin1Char('-');
    putDigits(out, f.year, 4);
    *out++ = QLatin1Char(' ');
    // On the 12-hour clock both 0 and 12 show as 12: hour 0 gives "12 ... am", hour 13 gives "01
    // ... pm".
    const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    putDigits(out, hour12, 2);
    *out++ = QLatin1Char(':');
    putDigits(out, f.minute, 2);
    *out++ = QLatin1Char(':');
    putDigits(out, f.second, 2);
    *out++ = QLatin1Char(':');
    putDigits(out, f.msec, 3);
    *out++ = QLatin1Char(' ');
    *out++ = QLatin1Char(f.hour < 12 ? 'a' : 'p');
    *out++ = QLatin1Char('m');
    return text;
}

QString formatTime(const QDateTime& when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    // formatStamp() has room for a four-digit year without a sign, so an invalid time or a year
    // outside 0 to 9999 goes through QLocale instead.
    if (!date.isValid() || !time.isValid() || date.year() < 0 || date.year() > 9999)
        return QLocale(QLocale::English, QLocale::UnitedStates)
            .toString(when, QString::fromLatin1(kTimePattern));
    return formatStamp(
        {date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(), time.msec()});
}

// The current local time. The time zone is loaded by loadTimeZone() (once per
// process and again when the run log is opened); localtime_r itself does not
// read "/etc/localtime" again, unlike QDateTime::currentDateTime().
QString currentStamp()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    if (!localtime_r(&now.tv_sec, &local) || local.tm_year + 1900 > 9999 || local.tm_year + 1900 < 0)
        return formatTime(QDateTime::currentDateTime());
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; nanoseconds divided by
    // 1000000 give 0 to 999 milliseconds.
    return formatStamp({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(now.tv_nsec / 1000000)});
}

void loadTimeZone()
{
    tzset();
}

// Width of the message pieces in the line and block layouts.
const int kMessageWidth = 100;

// Appends the message cut as columnize(message, kMessageWidth, false) cuts it,
// each piece followed by a line feed, without the intermediate lists.
void appendPieces(QString& text, const QString& message)
{
    const int length = message.size();
    int start = 0;
    for (;;)
    {
        int end = message.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = length;
        // An empty line has no piece for the loop below to write, so its line feed is added here.
        // An empty message thus still gives one line, and "ab\n" gives "ab" and an empty line.
        if (end == start)
            text += QLatin1Char('\n');
        // A line of 250 characters becomes pieces of 100, 100 and 50. Each is trimmed after the
        // cut, so blanks at a cut are lost and the next piece still starts at a multiple of 100.
        for (int at = start; at < end; at += kMessageWidth)
        {
            text += QStringRef(&message, at, qMin(kMessageWidth, end - at)).trimmed();
            text += QLatin1Char('\n');
        }
        if (end >= length)
            break;
        start = end + 1;
    }
}

// Control characters as escapes. keepLineBreaks keeps "\n" (and tabs), which
// the program's own messages use for their layout.
QString escaped(const QString& message, bool keepLineBreaks)
{
    auto plainChar = [keepLineBreaks](ushort c)
    { return (c >= 0x20 && c != 0x7f) || (keepLineBreaks && (c == '\n' || c == '\t')); };
    bool plain = true;
    for (int i = 0; i < message.size() && plain; ++i)
        plain = plainChar(message.at(i).unicode());
    // A message with nothing to escape is returned as it is, without building a second string.
    if (plain)
        return message;
    QString text;
    text.reserve(message.size() + 16);
    for (const QChar ch : message)
    {
        const ushort c = ch.unicode();
        if (plainChar(c))
            text += ch;
        else if (c == '\n')
            text += QLatin1String("\\n");
        else if (c == '\r')
            text += QLatin1String("\\r");
        else if (c == '\t')
            text += QLatin1String("\\t");
        else
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace

void setAuditLogFactory(AuditLogFactory factory)
{
    auditLogFactory() = std::move(factory);
}

// Gives a null pointer when no factory is set or the factory itself returns one. CLoggerPrivate
// keeps the result and deletes it in its destructor.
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
    // leftJustified() pads but does not cut, so a long version text makes the header longer than
    // 122 characters.
    m_versionHeader = QString("%1: %2")
                          .arg(QStringLiteral("WYN Version"), QString::fromLatin1(WYN_BUILD_VERSION))
                          .leftJustified(122, ' ') +
                      QStringLiteral("\n\n");
}

CLoggerPrivate::~CLoggerPrivate()
{
    // Deleting a QFile closes it too. After slot_close() the hash is already empty, so no file is
    // deleted twice.
    qDeleteAll(m_files);
    m_files.clear();
    delete m_auditLog;
    m_auditLog = nullptr;
}

// Cuts text into rows of at most width characters, first at line feeds, then by length. A boxed
// row spends 4 characters on its frame: width 33 leaves 29, so a 30-character text takes two rows.
QStringList CLoggerPrivate::columnize(QString text, int width, bool boxed)
{
    QStringList pieces;
    const int pieceWidth = boxed ? width - 4 : width;
    const QStringList parts = text.split('\n', Qt::KeepEmptyParts);
    for (const QString& part : parts)
    {
        // A boxed width of 4 or less leaves no room for text, so each part becomes an empty frame.
        // Without this check the loop below would not end, since mid(0) does not shorten rest.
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

// The writeLogType methods take a QDateTime and format it; the writeLayout methods do the work
// with a finished stamp, which lets postLog() use the cheaper currentStamp().
void CLoggerPrivate::writeLogType3(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    writeLayout3(file, typeTag, formatTime(when), location, extra, message, healthCode);
}

void CLoggerPrivate::writeLayout3(QFile* file, const QString& typeTag, const QString& stamp,
                                  const QString& location, const QString& extra, const QString& message,
                                  int healthCode)
{
    // The entry is made in a buffer kept from one entry to the next.
    QString& text = m_entryText;
    // m_entryText is shared by all entries in this layout, so two threads must not be in here at
    // once; postLog() comes here with the run log's lock held.
    text.resize(0);
    text.reserve(typeTag.size() + stamp.size() + location.size() + extra.size() + message.size() +
                 message.size() / kMessageWidth + 20);
    text += typeTag;
    text += QLatin1String(" :: ");
    text += stamp;
    if (!location.isEmpty())
    {
        text += QLatin1String(" :: [");
        text += location;
        text += QLatin1Char(']');
    }
    if (!extra.isEmpty())
    {
        text += QLatin1String(" :: ");
        text += extra;
    }
    text += QLatin1String(" :: ");
    appendPieces(text, message);
    // appendPieces() already ended the last line, so this adds a blank line between entries.
    text += QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

void CLoggerPrivate::writeLogType2(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    writeLayout2(file, typeTag, formatTime(when), location, extra, message, healthCode);
}

void CLoggerPrivate::writeLayout2(QFile* file, const QString& typeTag, const QString& stamp,
                                  const QString& location, const QString& extra, const QString& message,
                                  int healthCode)
{
    QString text = typeTag + QLatin1Char(' ') + stamp + QLatin1Char(' ') + location + QStringLiteral("  ") +
                   extra + QLatin1Char('\n');
    text += QStringLiteral("-- Message --\n");
    appendPieces(text, message);
    text += QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

void CLoggerPrivate::writeLogType1(QFile* file, QString typeTag, QDateTime when, QString location,
                                   QString extra, QString message, int healthCode)
{
    writeLayout1(file, typeTag, formatTime(when), location, extra, message, healthCode);
}

// Draws the entry as two boxed columns: tag, stamp, location and extra stacked on the left, the
// message on the right.
void CLoggerPrivate::writeLayout1(QFile* file, const QString& typeTag, const QString& stamp,
                                  const QString& location, const QString& extra, const QString& message,
                                  int healthCode)
{
    const int w0 = m_columnWidth0;
    const int w1 = m_columnWidth1;
    QStringList left;
    // An empty field still gives one framed row, so the left column has at least four rows even
    // without location or extra.
    left << columnize(typeTag, w0, true) << columnize(stamp, w0, true) << columnize(location, w0, true)
         << columnize(extra, w0, true);
    const QStringList right = columnize(message, w1, true);
    const QString emptyLeft = QStringLiteral("| ") + QString(qMax(w0 - 4, 0), ' ') + QStringLiteral(" |");
    const QString emptyRight = QStringLiteral("| ") + QString(qMax(w1 - 4, 0), ' ') + QStringLiteral(" |");
    QString text;
    // The shorter column is filled up with empty frames. A message of 10 rows beside 4 on the left
    // gives 10 rows, the last 6 with an empty left cell.
    const int rows = qMax(left.size(), right.size());
    for (int i = 0; i < rows; ++i)
    {
        text += (i < left.size() ? left.at(i) : emptyLeft) + (i < right.size() ? right.at(i) : emptyRight) +
                QLatin1Char('\n');
    }
    // The closing rule spans both columns, 123 characters at the default widths of 33 and 90.
    text += QString(w0 + w1, '=') + QLatin1Char('\n');
    writeEntry(file, text, healthCode);
}

// All three layouts end here, so the health log gets the same text as the file. The flush after
// each entry leaves nothing waiting in the QFile, and a code of 0 or below stays out of the
// buffers.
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
    // Text with any other positive code is kept in the file but not for the health log.
    if (!buffer)
        return;
    // Each batch starts with the version header. A buffer emptied by a hand-over gets a new one
    // with its next entry.
    if (buffer->isEmpty())
        buffer->append(m_versionHeader.toUtf8());
    buffer->append(text.toUtf8());
}

// Code 6 has no entry here although its text goes to the service buffer: it leaves with the next
// code 7 hand-over or with logToBlackBox().
QByteArray* CLoggerPrivate::handOverBuffer(int healthCode)
{
    if (healthCode == 1)
        return &m_componentBuffer;
    if (healthCode == 7)
        return &m_serviceBuffer;
    if (healthCode == 8)
        return &m_installerBuffer;
    return nullptr;
}

// Offers one buffer to the audit log. When there is no audit log, it is not ready or it refuses
// the text, the buffer stays untouched and a later hand-over offers it again.
void CLoggerPrivate::handOver(QByteArray* buffer, int code, bool onlyPastThreshold)
{
    CAuditLogInterface* audit = nullptr;
    QString text;
    int size = 0;
    {
        // m_guard may be null for a private part used without a CLogger; QMutexLocker then locks
        // nothing.
        QMutexLocker lock(m_guard);
        audit = m_auditLog;
        size = buffer->size();
        // The size counts bytes, header included. With the threshold asked for, 1024 bytes still
        // wait and 1025 go.
        if (!audit || size == 0 || (onlyPastThreshold && size <= kBlackboxThreshold))
            return;
        text = QString::fromUtf8(*buffer);
    }
    // The hand-over logs lines of its own, and the buffer may grow meanwhile:
    // only what was handed over goes, and only once the controller took it.
    if (!audit->isReady() || !audit->writeLogger(text, code))
        return;
    // New text is appended at the end, so the first size bytes are still those handed over. If
    // 1500 bytes went and 200 came in meanwhile, the 200 stay and get a header of their own, as
    // they open the next batch.
    QMutexLocker lock(m_guard);
    buffer->remove(0, size);
    if (!buffer->isEmpty())
        buffer->prepend(m_versionHeader.toUtf8());
}

void CLoggerPrivate::checkWriteToBlackbox(int healthCode)
{
    if (QByteArray* buffer = handOverBuffer(healthCode))
        handOver(buffer, healthCode, true);
}

void CLoggerPrivate::logToBlackBox()
{
    // One code for each of the three buffers; 7 also covers the text logged with code 6. Each code
    // must be known to handOverBuffer(), because handOver() uses the pointer unchecked.
    for (const int code : {1, 7, 8})
        handOver(handOverBuffer(code), code, false);
}

void CLoggerPrivate::initializeAuditLogger()
{
    // An audit log once made is kept. After a failed attempt the next call tries again, so a
    // factory set later still takes effect.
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
    // The registered file stays in use, and the new one, which this object now owns, is deleted.
    if (m_files.contains(name))
    {
        delete file;
        return;
    }
    m_files.insert(name, file);
    const int w = m_columnWidth0 + m_columnWidth1;
    // Pads to one character less than the table width, so the closing star lines up with the star
    // rows; a longer title is not cut and pushes the star out.
    auto line = [w](const QString& content)
    { return (QStringLiteral("*          ") + content).leftJustified(w - 1, ' ') + QStringLiteral("*\n"); };
    QString banner = QString(w, '*') + QLatin1Char('\n');
    banner += line(title);
    banner += line(currentStamp());
    banner += line(QStringLiteral("WYN Version: ") + QString::fromLatin1(WYN_BUILD_VERSION));
    banner += QString(w, '*') + QLatin1Char('\n');
    file->write(banner.toUtf8());
    file->flush();
}

// Hands over directly on the calling thread, whereas CLogger::postLog() queues the hand-over.
void CLoggerPrivate::slot_logMessage(QString logName, QString typeTag, QDateTime when, QString location,
                                     QString extra, QString message, int healthCode)
{
    logStamped(logName, typeTag, formatTime(when), location, extra, message, healthCode);
    if (healthCode > 0)
        checkWriteToBlackbox(healthCode);
}

void CLoggerPrivate::logStamped(const QString& logName, const QString& typeTag, const QString& stamp,
                                const QString& location, const QString& extra, const QString& message,
                                int healthCode)
{
    QFile* file = m_files.value(logName, nullptr);
    // An entry for an unregistered name is dropped entirely. Its health-log text goes too, since
    // the buffers are filled in writeEntry().
    if (!file)
        return;
    if (m_format == 1)
        writeLayout1(file, typeTag, stamp, location, extra, message, healthCode);
    else if (m_format == 2)
        writeLayout2(file, typeTag, stamp, location, extra, message, healthCode);
    else
        writeLayout3(file, typeTag, stamp, location, extra, message, healthCode);
}

void CLoggerPrivate::slot_close()
{
    for (QFile* file : qAsConst(m_files))
    {
        file->close();
        delete file;
    }
    // Cleared because the files are deleted; the destructor runs qDeleteAll() on the same hash
    // later.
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
        // A post under way on another thread ends first: it uses the audit log.
        while (m_private->m_posting)
        {
            // The posting thread needs the lock to finish, so it is let go between checks.
            // m_posting turns false only once the queue is empty, so posts already waiting are
            // made before the private part goes.
            lock.unlock();
            QThread::msleep(1);
            lock.relock();
        }
        m_private->slot_close();
        // Deleted at once rather than left to an event loop that may never
        // run again; deleting also drops the pending deferred delete.
        delete m_private;
        m_private = nullptr;
    }
}

// Must run before files are registered or entries posted. It copies the column widths and the
// format to the private part, so a later setColumnLength() or setLogFormat() takes effect with the
// next initialize(). Calling it again keeps the open files and buffers.
bool CLogger::initialize()
{
    loadTimeZone();
    if (!m_private)
        m_private = new CLoggerPrivate();
    m_private->m_guard = &m_mutex;
    m_private->m_columnWidth0 = m_columnWidth0;
    m_private->m_columnWidth1 = m_columnWidth1;
    m_private->m_format = m_format;
    return m_private != nullptr;
}

// The name is both the path to open and the key that postLog() looks up. Gives false for an empty
// or already registered name, before initialize(), or when the file cannot be opened. An existing
// log is appended to, with a new banner.
bool CLogger::registerLogFile(QString name, QString title)
{
    if (name.isEmpty() || !m_private)
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_private->m_files.contains(name))
        return false;
    // A (re)opened run log picks up a changed time zone.
    loadTimeZone();
    // Opened through the work folder's handle, never through a link at its
    // name; a new log is the agent's own (0600).
    const int fd = CWorkFolder::openFile(name, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return false;
    QFile* file = new QFile(name);
    // AutoCloseHandle makes the QFile close the descriptor later; when open() fails it has not
    // taken it over, so it is closed by hand below.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle))
    {
        ::close(fd);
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

QString CLogger::escapeControls(const QString& value)
{
    return escaped(value, false);
}

void CLogger::postLog(QString logName, CLogger::LogType type, QByteArray sourceFile, int line,
                      QString message, int healthCode, int)
{
    if (type == DEBUG && !m_debug)
        return;
    // Warnings and errors reach the health log even when the caller gives no code: 0 becomes 7,
    // the service buffer. A negative code is left alone and keeps such an entry out.
    if (healthCode == 0 && (type == WARN || type == ERROR))
        healthCode = 7;
    if (!m_private)
        return;
    QString location;
    if (m_showLocation)
    {
        const int zero = sourceFile.indexOf('\0');
        // "%.*s" stops at a zero byte, but the length below comes from the array's size, so the
        // array is cut there first.
        if (zero >= 0)
            sourceFile.truncate(zero);
        const int slash = sourceFile.lastIndexOf('/');
        // "<file name>:<line>", made in one go.
        char text[256];
        const int n = snprintf(text, sizeof text, "%.*s:%d", sourceFile.size() - slash - 1,
                               sourceFile.constData() + slash + 1, line);
        // snprintf() returns the length the full text would need, so a value of 256 or more means
        // it was cut; the location is then built without the fixed buffer.
        if (n > 0 && n < static_cast<int>(sizeof text))
            location = QString::fromUtf8(text, n);
        else
            location = QString::fromUtf8(sourceFile.constData() + slash + 1, sourceFile.size() - slash - 1) +
                       QLatin1Char(':') + QString::number(line);
    }
    const QString tag = typeToString(type);
    // Taken before the lock, so the stamp does not include the time spent waiting for another
    // thread.
    const QString stamp = currentStamp();
    {
        QMutexLocker lock(&m_mutex);
        // A carriage return or a terminal control sequence never reaches the
        // file; line breaks are the message's own (outside values escape theirs
        // with escapeControls). A URI's user information never reaches the run
        // log or the health log, whichever road logged it.
        m_private->logStamped(logName, tag, stamp, location, QString(),
                              escaped(CSecretMask::maskUriUserInfo(message), true), healthCode);
        if (healthCode <= 0)
            return;
        // Queued for every positive code, whatever the buffer's size; handOver() checks the
        // threshold. This method does not create the audit log, so text stays buffered until
        // postEventLog() or postLogsToKBX() has made one.
        CLoggerPrivate::PendingPost post;
        post.kind = CLoggerPrivate::PendingPost::HandOver;
        post.code = healthCode;
        m_private->m_pendingPosts.append(post);
    }
    // Called after the locked block has ended. The mutex is recursive, so with an outer lock still
    // held postPending()'s unlock would not really let it go.
    postPending();
}

// Queues one event for the audit log, with user information in URIs masked in both texts. Unlike
// buffered entries, an event is dropped when no audit log can be made.
void CLogger::postEventLog(QString text, int code, QString const& details, bool installEvent, int mode,
                           int target)
{
    if (!m_private)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_private->initializeAuditLogger();
        if (!m_private->m_auditLog)
            return;
        CLoggerPrivate::PendingPost post;
        post.kind = CLoggerPrivate::PendingPost::Event;
        post.code = code;
        post.text = CSecretMask::maskUriUserInfo(text);
        post.details = CSecretMask::maskUriUserInfo(details);
        post.installEvent = installEvent;
        post.mode = mode;
        post.target = target;
        m_private->m_pendingPosts.append(post);
    }
    postPending();
}

// Sends what the three buffers hold, whatever their size, for the end of a run. It joins the same
// queue, so events and hand-overs asked for earlier go first.
void CLogger::postLogsToKBX()
{
    if (!m_private)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_private->initializeAuditLogger();
        CLoggerPrivate::PendingPost post;
        post.kind = CLoggerPrivate::PendingPost::Everything;
        m_private->m_pendingPosts.append(post);
    }
    postPending();
}

void CLogger::postPending()
{
    QMutexLocker lock(&m_mutex);
    CLoggerPrivate* p = m_private;
    // m_posting is tested and set under the lock, so one thread at most gets past this point.
    // Another caller returns at once, and its queued post is made by the thread already in the
    // loop.
    if (!p || p->m_posting)
        return;
    p->m_posting = true;
    while (!p->m_pendingPosts.isEmpty())
    {
        const CLoggerPrivate::PendingPost post = p->m_pendingPosts.takeFirst();
        // Read under the lock and used after it is let go; the destructor waits for m_posting to
        // turn false before it deletes the audit log.
        CAuditLogInterface* audit = p->m_auditLog;
        // The audit log reaches the controller channel, which may wait long
        // and log lines of its own: never with the run log's lock held.
        lock.unlock();
        if (post.kind == CLoggerPrivate::PendingPost::HandOver)
            p->checkWriteToBlackbox(post.code);
        else if (post.kind == CLoggerPrivate::PendingPost::Everything)
            p->logToBlackBox();
        else if (audit)
            audit->write(post.text, post.code, post.details, post.installEvent, post.mode, post.target);
        lock.relock();
    }
    // Cleared under the same lock that saw the queue empty. A post queued after that finds
    // m_posting false and is sent by its own caller, so none is left behind.
    p->m_posting = false;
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
    // Reached for an integer cast to LogType that matches none of the four values.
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

// Index 0 is the left column and 1 the message column of the table layout; any other index is
// ignored. Widths include the 4 frame characters.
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
