#include "bootstamp.h"

#include "global.h"

#include <QRegularExpression>
#include <QStringList>

const char* const CBootStamp::Format = "yyyyMMddhhmmss";

namespace
{
const QString IdKey = QStringLiteral("boot=");
const QString UptimeKey = QStringLiteral("uptime=");
const QString MonotonicKey = QStringLiteral("mono=");

qint64 seconds(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}
} // namespace

QDateTime CBootStamp::epoch()
{
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}

CBootStamp::Boot CBootStamp::currentBootTime()
{
    Boot boot;
    CGlobal::HostBoot host;
    if (!CGlobal::getHostBoot(host))
        return boot;
    boot.read = true;
    boot.id = host.id;
    boot.uptime = host.uptimeSeconds;
    boot.monotonic = host.monotonicSeconds;
    boot.time = QDateTime::currentDateTimeUtc().addSecs(-host.uptimeSeconds);
    return boot;
}

QString CBootStamp::format(const Boot& boot)
{
    if (!boot.read)
        return QString();
    QStringList fields;
    fields << boot.time.toUTC().toString(QString::fromLatin1(Format)) + QLatin1Char('Z');
    if (!boot.id.isEmpty())
        fields << IdKey + boot.id;
    if (boot.uptime >= 0 && boot.monotonic >= 0)
        fields << UptimeKey + QString::number(boot.uptime) << MonotonicKey + QString::number(boot.monotonic);
    return fields.join(QLatin1Char(' '));
}

CBootStamp::Boot CBootStamp::fromStamp(const QString& stamp)
{
    Boot boot;
    const QStringList fields = stamp.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.isEmpty())
        return boot;
    // The first field is the wall-clock time: with a "Z" in UTC, without it an older version's
    // local time.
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
    static const QRegularExpression idForm(QStringLiteral("^[0-9a-f-]{8,64}$"));
    for (int i = 1; i < fields.size(); ++i)
    {
        const QString& field = fields.at(i);
        if (field.startsWith(IdKey) && idForm.match(field.mid(IdKey.size()).toLower()).hasMatch())
            boot.id = field.mid(IdKey.size()).toLower();
        else if (field.startsWith(UptimeKey))
            boot.uptime = seconds(field.mid(UptimeKey.size()));
        else if (field.startsWith(MonotonicKey))
            boot.monotonic = seconds(field.mid(MonotonicKey.size()));
    }
    return boot;
}

QDateTime CBootStamp::parse(const QString& stamp)
{
    const Boot boot = fromStamp(stamp);
    return boot.read ? boot.time : epoch();
}

int CBootStamp::compare(const QString& stamp, const Boot& current)
{
    const Boot recorded = fromStamp(stamp);
    if (!current.read)
        return recorded.read ? -1 : 0;
    if (!recorded.read)
        return 1;
    // The kernel gives every boot a new identity.
    if (!recorded.id.isEmpty() && !current.id.isEmpty())
        return recorded.id == current.id ? 0 : 1;
    // Through one boot the uptime grows as the monotonic clock does; a boot since shows as less
    // uptime than the clock has run (or a clock that started again).
    if (recorded.uptime >= 0 && recorded.monotonic >= 0 && current.uptime >= 0 && current.monotonic >= 0)
    {
        if (current.monotonic < recorded.monotonic)
            return 1;
        const qint64 moved = (current.monotonic - current.uptime) - (recorded.monotonic - recorded.uptime);
        if (moved > AllowanceSeconds)
            return 1;
        if (moved < -AllowanceSeconds)
            return -1;
        return 0;
    }
    // An older version's stamp holds nothing but its wall-clock time, compared as that version
    // compared it.
    if (!current.time.isValid())
        return -1;
    if (recorded.time.addSecs(AllowanceSeconds) < current.time)
        return 1;
    if (current.time < recorded.time.addSecs(-AllowanceSeconds))
        return -1;
    return 0;
}
