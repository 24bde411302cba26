// The host boot stamp: a reboot known by the boot identity or the uptime against the monotonic
// clock, never by the wall clock; the record's and the page's forms.

#include <gtest/gtest.h>

#include "bootstamp.h"

#include <QDateTime>

namespace
{
// The wall-clock boot time a stamp shows; the epoch for one that cannot be read.
QDateTime wallClockOf(const QString& stamp)
{
    const CBootStamp::Boot boot = CBootStamp::fromStamp(stamp);
    return boot.read ? boot.time : QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}
} // namespace

// A boot as the host shows it: identity, uptime and monotonic clock at one moment, its wall-clock
// time.
static CBootStamp::Boot makeBoot(const QString& id, qint64 uptime, qint64 monotonic, const QDateTime& time)
{
    CBootStamp::Boot b;
    b.read = true;
    b.id = id;
    b.uptime = uptime;
    b.monotonic = monotonic;
    b.time = time;
    return b;
}

TEST(DeployBootStamp, ARebootIsKnownByTheBootNotByTheClock)
{
    const QString a = QStringLiteral("7c3e5d1a-0b2f-4c8e-9a61-2f4b8d0e1c33");
    const QString b = QStringLiteral("e9a0c4b2-55d1-4f3a-8e07-6b1c2d3e4f50");
    const QDateTime noon(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    // Recorded at noon: up an hour, the monotonic clock at 10000 s.
    const QString withId = CBootStamp::recordForm(makeBoot(a, 3600, 10000, noon.addSecs(-3600)));
    const QString withoutId = CBootStamp::recordForm(makeBoot(QString(), 3600, 10000, noon.addSecs(-3600)));
    // Recorded from an answer that came 8 s after its sample (the clock read at 10000 and 10008).
    CBootStamp::Boot lateBoot = makeBoot(QString(), 3600, 10008, noon.addSecs(-3600));
    lateBoot.monotonicBefore = 10000;
    const QString late = CBootStamp::recordForm(lateBoot);
    // The present boot read from an answer that came so many seconds after its sample.
    auto answeredLate = [](qint64 uptime, qint64 sampledAt, qint64 lateBy, const QDateTime& time)
    {
        CBootStamp::Boot b = makeBoot(QString(), uptime, sampledAt + lateBy, time);
        b.monotonicBefore = sampledAt;
        return b;
    };
    const QString older = noon.addSecs(-3600).toLocalTime().toString("yyyyMMddhhmmss");
    const CBootStamp::Since Same = CBootStamp::Since::SameBoot;
    const CBootStamp::Since Rebooted = CBootStamp::Since::Rebooted;
    const CBootStamp::Since Back = CBootStamp::Since::MovedBack;
    struct Case
    {
        const char* name;
        QString stamp;
        CBootStamp::Boot current;
        CBootStamp::Since expected;
    } cases[] = {
        // The same boot identity, whatever the wall clock says of the boot time.
        {"same boot, clock 10 s on", withId, makeBoot(a, 3700, 10100, noon.addSecs(-3590)), Same},
        {"same boot, clock 60 s on", withId, makeBoot(a, 3700, 10100, noon.addSecs(-3540)), Same},
        {"same boot, clock 3 h on", withId, makeBoot(a, 3700, 10100, noon.addSecs(7200)), Same},
        {"same boot, clock 3 h back", withId, makeBoot(a, 3700, 10100, noon.addSecs(-14400)), Same},
        {"another boot, clock 3 h back", withId, makeBoot(b, 20, 10200, noon.addSecs(-10800)), Rebooted},
        {"another boot, more uptime than before", withId, makeBoot(b, 9000, 9500, noon), Rebooted},
        // Without an identity: the uptime against the monotonic clock.
        {"no identity, same boot, clock 10 s on", withoutId,
         makeBoot(QString(), 3700, 10100, noon.addSecs(-3590)), Same},
        {"no identity, same boot, clock 3 h back", withoutId,
         makeBoot(QString(), 3700, 10100, noon.addSecs(-14400)), Same},
        {"no identity, 5 s apart", withoutId, makeBoot(QString(), 3695, 10100, noon), Same},
        {"no identity, booted since", withoutId, makeBoot(QString(), 30, 10200, noon.addSecs(-10800)),
         Rebooted},
        {"no identity, the monotonic clock started again", withoutId, makeBoot(QString(), 9000, 9100, noon),
         Rebooted},
        {"no identity, more uptime than time passed", withoutId, makeBoot(QString(), 3800, 10100, noon),
         Back},
        // A slow uptime answer only widens the span the sample lies in.
        {"no identity, same boot, answer 8 s late", withoutId, answeredLate(3700, 10100, 8, noon), Same},
        {"no identity, same boot, answer 60 s late", withoutId, answeredLate(3700, 10100, 60, noon), Same},
        {"no identity, same boot, recorded 8 s late", late, makeBoot(QString(), 3700, 10100, noon), Same},
        {"no identity, both 60 s late", late, answeredLate(3700, 10100, 60, noon), Same},
        {"no identity, booted since, answer 60 s late", withoutId, answeredLate(30, 10200, 60, noon),
         Rebooted},
        {"no identity, 6 s less uptime than the clock ran at least", withoutId,
         answeredLate(3694, 10100, 60, noon), Rebooted},
        {"the host lost its identity", withId, makeBoot(QString(), 3700, 10100, noon.addSecs(7200)), Same},
        // An older version's stamp (local time, no identity): compared as that version did.
        {"older stamp, 4 s later", older, makeBoot(a, 1, 1, noon.addSecs(-3596)), Same},
        {"older stamp, 5 s later", older, makeBoot(a, 1, 1, noon.addSecs(-3595)), Same},
        {"older stamp, 6 s later", older, makeBoot(a, 1, 1, noon.addSecs(-3594)), Rebooted},
        {"older stamp, 5.5 s later", older, makeBoot(a, 1, 1, noon.addMSecs(-3594500)), Rebooted},
        {"older stamp, 5 s earlier", older, makeBoot(a, 1, 1, noon.addSecs(-3605)), Same},
        {"older stamp, 6 s earlier", older, makeBoot(a, 1, 1, noon.addSecs(-3606)), Back},
        // No stamp: any boot is later; a boot that cannot be read is earlier than any stamp.
        {"no stamp", QString(), makeBoot(a, 3600, 10000, noon), Rebooted},
        {"None", QStringLiteral("None"), makeBoot(a, 3600, 10000, noon), Rebooted},
        {"malformed", QStringLiteral("2024-05-01 12:00"), makeBoot(a, 3600, 10000, noon), Rebooted},
        {"host unreadable", withId, CBootStamp::Boot(), Back},
        {"neither", QString(), CBootStamp::Boot(), Same},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CBootStamp::compareBoots(CBootStamp::fromStamp(c.stamp), c.current), c.expected)
            << c.name << ": " << c.stamp.toStdString();

    // The record's time is UTC, marked so; what it holds reads back. The page shows the local time.
    EXPECT_EQ(withId, "20240501110000Z boot=" + a + " uptime=3600 mono=10000");
    EXPECT_EQ(late, "20240501110000Z uptime=3600 before=10000 mono=10008");
    EXPECT_EQ(CBootStamp::fromStamp(late).monotonicBefore, 10000);
    EXPECT_EQ(CBootStamp::format(makeBoot(a, 3600, 10000, noon.addSecs(-3600))), older);
    const CBootStamp::Boot back = CBootStamp::fromStamp(withId);
    EXPECT_TRUE(back.read);
    EXPECT_FALSE(back.legacy);
    EXPECT_EQ(back.id, a);
    EXPECT_EQ(back.uptime, 3600);
    EXPECT_EQ(back.monotonic, 10000);
    EXPECT_EQ(wallClockOf(withId), noon.addSecs(-3600));
    EXPECT_EQ(wallClockOf(older), noon.addSecs(-3600));
    EXPECT_TRUE(CBootStamp::fromStamp(older).legacy);
    EXPECT_EQ(CBootStamp::format(CBootStamp::Boot()), QString()) << "nothing recorded for an unread boot";
    // An identity that is no identity is left out; the rest of the stamp holds.
    const CBootStamp::Boot odd =
        CBootStamp::fromStamp("20240501110000Z boot=$(reboot) uptime=3600 mono=10000");
    EXPECT_TRUE(odd.read);
    EXPECT_TRUE(odd.id.isEmpty());
    EXPECT_EQ(odd.uptime, 3600);
}
