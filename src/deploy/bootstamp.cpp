#include "bootstamp.h"

#include "atomicfile.h"
#include "global.h"
#include "processidentity.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const CBootStamp::Format = "yyyyMMddhhmmss";
const char* const CBootStamp::RecordFile = "/etc/config/wyn/bootstamp.dat";

namespace
{
const QString IdKey = QStringLiteral("boot=");
const QString UptimeKey = QStringLiteral("uptime=");
const QString BeforeKey = QStringLiteral("before=");
const QString MonotonicKey = QStringLiteral("mono=");
const int kRecordBytes = 512;

qint64 seconds(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// The agent's record of the boot: false when there is none to go by. Only a regular file of root's
// that no one else can write is the agent's; anything else there is reported and not used.
bool readRecord(QString& text)
{
    const int fd = ::open(CBootStamp::RecordFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            WYN_WARN(QString("The boot record %1 cannot be read (%2); the page's stamp is used")
                         .arg(QString::fromLatin1(CBootStamp::RecordFile),
                              QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    struct stat st = {};
    QByteArray bytes;
    bool usable =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    if (usable)
    {
        char buffer[kRecordBytes + 1];
        ssize_t got = 0;
        while (bytes.size() <= kRecordBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, int(got));
        usable = got >= 0 && bytes.size() <= kRecordBytes;
    }
    ::close(fd);
    if (!usable)
    {
        WYN_WARN(QString("The boot record %1 is not the agent's own file; the page's stamp is used")
                     .arg(QString::fromLatin1(CBootStamp::RecordFile)));
        return false;
    }
    text = QString::fromLatin1(bytes).trimmed();
    return true;
}
} // namespace

CBootStamp::Boot CBootStamp::currentBootTime()
{
    Boot boot;
    CGlobal::HostBoot host;
    if (!CGlobal::getHostBoot(host))
        return boot;
    boot.read = true;
    boot.id = host.id;
    boot.uptime = host.uptimeSeconds;
    boot.monotonicBefore = host.monotonicBeforeSeconds;
    boot.monotonic = host.monotonicSeconds;
    boot.time = QDateTime::currentDateTimeUtc().addSecs(-host.uptimeSeconds);
    return boot;
}

QString CBootStamp::format(const Boot& boot)
{
    if (!boot.read || !boot.time.isValid())
        return QString();
    return boot.time.toLocalTime().toString(QString::fromLatin1(Format));
}

QString CBootStamp::recordForm(const Boot& boot)
{
    if (!boot.read || !boot.time.isValid())
        return QString();
    QStringList fields;
    fields << boot.time.toUTC().toString(QString::fromLatin1(Format)) + QLatin1Char('Z');
    if (!boot.id.isEmpty())
        fields << IdKey + boot.id;
    if (boot.uptime >= 0 && boot.monotonic >= 0)
    {
        fields << UptimeKey + QString::number(boot.uptime);
        if (boot.monotonicBefore >= 0)
            fields << BeforeKey + QString::number(boot.monotonicBefore);
        fields << MonotonicKey + QString::number(boot.monotonic);
    }
    return fields.join(QLatin1Char(' '));
}

QString CBootStamp::record(const Boot& boot, bool* ok)
{
    const QByteArray text = recordForm(boot).toLatin1() + '\n';
    int error = 0;
    const bool written = CAtomicFile::replace(std::string(RecordFile), text.toStdString(), 0600,
                                              CAtomicFile::ExactMode, &error);
    if (!written)
    {
        WYN_ERROR(QString("The boot record %1 cannot be written (%2)")
                      .arg(QString::fromLatin1(RecordFile), QString::fromLocal8Bit(strerror(error))));
        // An earlier boot left in it would be judged against in this one's place.
        if (::unlink(RecordFile) != 0 && errno != ENOENT)
            WYN_ERROR(QString("The boot record %1 cannot be removed (%2)")
                          .arg(QString::fromLatin1(RecordFile), QString::fromLocal8Bit(strerror(errno))));
    }
    if (ok)
        *ok = written;
    return format(boot);
}

CBootStamp::Boot CBootStamp::fromStamp(const QString& stamp)
{
    Boot boot;
    const QStringList fields = stamp.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.isEmpty())
        return boot;
    // The first field is the wall-clock time: with a "Z" in UTC, without it a local time.
    QString time = fields.first();
    boot.legacy = !time.endsWith(QLatin1Char('Z'));
    if (!boot.legacy)
        time.chop(1);
    static const QRegularExpression digits(QStringLiteral("^[0-9]{14}$"));
    if (!digits.match(time).hasMatch())
        return boot;
    boot.time = QDateTime::fromString(time, QString::fromLatin1(Format));
    if (!boot.time.isValid())
        return boot;
    boot.time.setTimeSpec(boot.legacy ? Qt::LocalTime : Qt::UTC);
    boot.read = true;
    for (int i = 1; i < fields.size(); ++i)
    {
        const QString& field = fields.at(i);
        if (field.startsWith(IdKey) && CBootIdentity::fromText(field.mid(IdKey.size())).isKnown())
            boot.id = CBootIdentity::fromText(field.mid(IdKey.size())).text();
        else if (field.startsWith(UptimeKey))
            boot.uptime = seconds(field.mid(UptimeKey.size()));
        else if (field.startsWith(BeforeKey))
            boot.monotonicBefore = seconds(field.mid(BeforeKey.size()));
        else if (field.startsWith(MonotonicKey))
            boot.monotonic = seconds(field.mid(MonotonicKey.size()));
    }
    return boot;
}

CBootStamp::Boot CBootStamp::recorded(const QString& pageStamp)
{
    QString text;
    if (readRecord(text))
        return fromStamp(text);
    return fromStamp(pageStamp);
}

CBootStamp::Since CBootStamp::compare(const QString& pageStamp, const Boot& current)
{
    return compareBoots(recorded(pageStamp), current);
}

CBootStamp::Since CBootStamp::compareBoots(const Boot& recorded, const Boot& current)
{
    if (!current.read)
        return recorded.read ? Since::MovedBack : Since::SameBoot;
    if (!recorded.read)
        return Since::Rebooted;
    // The kernel gives every boot a new identity.
    if (!recorded.id.isEmpty() && !current.id.isEmpty())
        return recorded.id == current.id ? Since::SameBoot : Since::Rebooted;
    // Through one boot the uptime grows as the monotonic clock does. Each uptime was sampled
    // between its two clock readings, so the clock ran between the two samples at least from the
    // recorded "after" to the current "before", and at most from the recorded "before" to the
    // current "after"; a slow answer only widens that. A boot since shows as less uptime than the
    // clock ran at least (or a clock that started again).
    if (recorded.uptime >= 0 && recorded.monotonic >= 0 && current.uptime >= 0 && current.monotonic >= 0)
    {
        const qint64 recordedBefore =
            recorded.monotonicBefore >= 0 ? recorded.monotonicBefore : recorded.monotonic;
        const qint64 currentBefore =
            current.monotonicBefore >= 0 ? current.monotonicBefore : current.monotonic;
        if (current.monotonic < recordedBefore)
            return Since::Rebooted;
        const qint64 grown = current.uptime - recorded.uptime;
        const qint64 ranAtLeast = currentBefore - recorded.monotonic;
        const qint64 ranAtMost = current.monotonic - recordedBefore;
        if (grown < ranAtLeast - AllowanceSeconds)
            return Since::Rebooted;
        if (grown > ranAtMost + AllowanceSeconds)
            return Since::MovedBack;
        return Since::SameBoot;
    }
    // An older version's stamp holds nothing but its wall-clock time, compared as that version
    // compared it.
    if (!current.time.isValid())
        return Since::MovedBack;
    if (recorded.time.addSecs(AllowanceSeconds) < current.time)
        return Since::Rebooted;
    if (current.time < recorded.time.addSecs(-AllowanceSeconds))
        return Since::MovedBack;
    return Since::SameBoot;
}
