#ifndef BOOTSTAMP_H
#define BOOTSTAMP_H

#include <QDateTime>
#include <QString>

// The host boot-time stamp "LastBootUptime" ("yyyyMMddhhmmss", local time)
// and the allowance within which two boot times count as the same boot.
class CBootStamp
{
public:
    static const int AllowanceSeconds = 5;
    static const char* const Format;

    // The stamp as a local time; an empty or malformed stamp is the start of
    // 1970 (local time), so that a later boot counts as a reboot.
    static QDateTime parse(const QString& stamp);
    static QString format(const QDateTime& time);
    // The start of 1970, local time.
    static QDateTime epoch();
    // The host's boot time; the epoch when it cannot be read.
    static QDateTime currentBootTime(bool* ok = nullptr);
};

#endif // BOOTSTAMP_H
