#include "wynschedule.h"
#include "recordmemberorder.h"

CWYNSchedule::CWYNSchedule()
{
    setName(QStringLiteral("CWYNSchedule"));
    amm(QStringLiteral("DateTime"), QStringLiteral(""));
    amm(QStringLiteral("Recurrence"), 0);
    amm(QStringLiteral("ScheduleType"), QStringLiteral(""));
    amm(QStringLiteral("ScheduleStatus"), QStringLiteral(""));
    amm(QStringLiteral("ScheduleOptions"), QStringLiteral(""));
    enableActiveRecord();
}

CWYNSchedule::CWYNSchedule(const CWYNSchedule& other) : CHIntentInheritor(other) {}

CWYNSchedule::~CWYNSchedule() = default;

CHIntent* CWYNSchedule::clone() const
{
    return new CWYNSchedule(*this);
}

CHIntent* CWYNSchedule::instance() const
{
    return new CWYNSchedule();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CWYNSchedule> _member_CWYNSchedule(QStringLiteral("CWYNSchedule"));

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CWYNSchedule(QStringLiteral("CWYNSchedule"),
                        {QStringLiteral("DateTime"), QStringLiteral("Recurrence"),
                         QStringLiteral("ScheduleType"), QStringLiteral("ScheduleStatus"),
                         QStringLiteral("ScheduleOptions"), QStringLiteral("ScheduledDelayedDateTime")},
                        {QStringLiteral("Schedule")});
