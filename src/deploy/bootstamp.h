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
    // How a boot at current stands to the stamp: 1 later than the stamp plus
    // the allowance (the host rebooted since), -1 earlier than the stamp less
    // the allowance (the boot time went backwards), else 0 (the same boot). A
    // time read as the epoch stays the epoch, the allowance added or not.
    static int compare(const QString& stamp, const QDateTime& current);
};

#endif // BOOTSTAMP_H
