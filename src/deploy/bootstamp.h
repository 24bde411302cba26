#ifndef BOOTSTAMP_H
#define BOOTSTAMP_H

#include <QDateTime>
#include <QString>

// The host boot stamp: which boot the host was in when a deployment or a reset asked for a reboot,
// so that a later run can tell whether the host has booted since.
//
// A reboot is known by what a reboot changes and a clock step does not: the kernel's boot identity
// where the host has one, else the uptime against the monotonic clock (through one boot the two
// grow alike). The wall clock (NTP steps, a change of time zone or daylight-saving time) decides
// nothing.
//
// The page's "LastBootUptime" shows the boot time as "yyyyMMddhhmmss" in local time, for people and
// for the controller; any controller client can write it, so it decides nothing while the agent's
// own record of the boot ("/etc/config/wyn/bootstamp.dat", root's, 0600) is there: that record
// holds the boot identity and the clocks ("yyyyMMddhhmmssZ boot=<id> uptime=<s> before=<s>
// mono=<s>", the monotonic clock read before and after the uptime), or nothing when the agent last
// recorded no boot. Without the record the page's stamp is an older version's, read as that
// version read it: a local time alone (with the allowance), or its own "...Z boot= uptime= mono="
// form.
class CBootStamp
{
public:
    static const int AllowanceSeconds = 5;
    static const char* const Format;
    static const char* const RecordFile;

    // What is known of one boot.
    struct Boot
    {
        // The host's uptime could be read (a current boot), or the stamp could be read.
        bool read = false;
        // The kernel's boot identity; empty where the host has none (or an older stamp).
        QString id;
        // The uptime, and the monotonic clock read before and after it, seconds; -1 when unknown
        // (an older stamp has only the reading after).
        qint64 uptime = -1;
        qint64 monotonicBefore = -1;
        qint64 monotonic = -1;
        // The boot's wall-clock time; invalid when unknown.
        QDateTime time;
        // An older version's stamp: only a local wall-clock time.
        bool legacy = false;
    };

    // The host's present boot; read is false when its uptime cannot be read.
    static Boot currentBootTime();
    // Records boot as the one a reboot is judged against (the agent's own record; no boot, for one
    // that was not read) and gives the text for the page's "LastBootUptime" (empty for one that was
    // not read). When the record cannot be written it is removed, so that an earlier boot never
    // decides in its place; false in ok (when given) then.
    static QString record(const Boot& boot, bool* ok = nullptr);
    // The page's form of a boot: its local "yyyyMMddhhmmss"; empty for one that was not read.
    static QString format(const Boot& boot);
    // The full form kept in the agent's record; empty for one that was not read.
    static QString recordForm(const Boot& boot);
    // A stamp of any form (the record's, the page's, an older version's); read is false for an
    // empty, "None" or malformed one.
    static Boot fromStamp(const QString& stamp);
    // The boot a reboot is judged against: the agent's record where there is one (read false when
    // it recorded no boot), else the page's stamp.
    static Boot recorded(const QString& pageStamp);
    // How the current boot stands to a recorded one.
    enum class Since
    {
        // The same boot.
        SameBoot,
        // A later boot: the host rebooted since.
        Rebooted,
        // The boot seems to have moved back (a misread).
        MovedBack
    };
    // How the current boot stands to the recorded one (recorded(pageStamp)). A recorded boot that
    // cannot be read counts as the earliest boot (Rebooted for a current boot that was read); a
    // current boot that cannot be read counts as earlier than any stamp (MovedBack), or the same
    // when neither is read.
    static Since compare(const QString& pageStamp, const Boot& current);
    // The same against a recorded boot given as it is.
    static Since compareBoots(const Boot& recorded, const Boot& current);
};

#endif // BOOTSTAMP_H
