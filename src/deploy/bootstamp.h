#ifndef BOOTSTAMP_H
#define BOOTSTAMP_H

#include <QDateTime>
#include <QString>

// The host boot stamp "LastBootUptime": which boot the host was in when a deployment or a reset
// asked for a reboot, so that a later run can tell whether the host has booted since.
//
// A reboot is known by what a reboot changes and a clock step does not: the kernel's boot identity
// where the host has one, else the uptime against the monotonic clock (through one boot the two
// grow alike). The wall clock (NTP steps, a change of time zone or daylight-saving time) decides
// nothing; its boot time is written only to be read by people, in UTC.
//
// Written as "yyyyMMddhhmmssZ boot=<id> uptime=<s> mono=<s>" ("boot=" only where the host has an
// identity). An older version wrote only "yyyyMMddhhmmss" in local time: such a stamp holds
// nothing but a wall-clock time, and is compared as that version compared it (with the allowance),
// until the next stamp replaces it.
class CBootStamp
{
public:
    static const int AllowanceSeconds = 5;
    static const char* const Format;

    // What is known of one boot.
    struct Boot
    {
        // The host's uptime could be read (a current boot), or the stamp could be read.
        bool read = false;
        // The kernel's boot identity; empty where the host has none (or an older stamp).
        QString id;
        // Uptime and monotonic clock at one moment, seconds; -1 when unknown.
        qint64 uptime = -1;
        qint64 monotonic = -1;
        // The boot's wall-clock time; invalid when unknown.
        QDateTime time;
        // An older version's stamp: only a local wall-clock time.
        bool legacy = false;
    };

    // The host's present boot; read is false when its uptime cannot be read.
    static Boot currentBootTime();
    // The stamp to record for a boot; empty for one that was not read.
    static QString format(const Boot& boot);
    // A recorded stamp of either form; read is false for an empty, "None" or malformed one.
    static Boot fromStamp(const QString& stamp);
    // The wall-clock boot time a stamp shows; the epoch for one that cannot be read.
    static QDateTime parse(const QString& stamp);
    // The start of 1970, local time.
    static QDateTime epoch();
    // How the current boot stands to the stamp: 1 a later boot (the host rebooted since), -1 the
    // boot seems to have moved back (a misread), else 0 (the same boot). A stamp that cannot be
    // read counts as the earliest boot (1 for a current boot that was read); a current boot that
    // cannot be read counts as earlier than any stamp (-1), or the same when neither is read.
    static int compare(const QString& stamp, const Boot& current);
};

#endif // BOOTSTAMP_H
