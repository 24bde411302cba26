#include "bootstamp.h"

#include "global.h"

const char* const CBootStamp::Format = "yyyyMMddhhmmss";

QDateTime CBootStamp::epoch()
{
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}

QDateTime CBootStamp::parse(const QString& stamp)
{
    QDateTime time = QDateTime::fromString(stamp.trimmed(), QString::fromLatin1(Format));
    if (!time.isValid())
        return epoch();
    time.setTimeSpec(Qt::LocalTime);
    return time;
}

QString CBootStamp::format(const QDateTime& time)
{
    return time.toString(QString::fromLatin1(Format));
}

QDateTime CBootStamp::currentBootTime(bool* ok)
{
    QDateTime boot;
    const bool read = CGlobal::getLastBootTime(boot) && boot.isValid();
    if (ok)
        *ok = read;
    return read ? boot : epoch();
}

int CBootStamp::compare(const QString& stamp, const QDateTime& current)
{
    const QDateTime recorded = parse(stamp);
    const bool unknown = recorded == epoch();
    const QDateTime upper = unknown ? recorded : recorded.addSecs(AllowanceSeconds);
    const QDateTime lower = unknown ? recorded : recorded.addSecs(-AllowanceSeconds);
    if (upper < current)
        return 1;
    if (current < lower)
        return -1;
    return 0;
}
