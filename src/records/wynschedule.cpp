#include "wynschedule.h"
#include "recordnames.h"
#include "recordmemberorder.h"

CWYNSchedule::CWYNSchedule()
{
    setName(RecordName::Schedule);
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
static CRegisterHelper<CWYNSchedule> _member_CWYNSchedule(RecordName::Schedule);

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CWYNSchedule(RecordName::Schedule,
                        {QStringLiteral("DateTime"), QStringLiteral("Recurrence"),
                         QStringLiteral("ScheduleType"), QStringLiteral("ScheduleStatus"),
                         QStringLiteral("ScheduleOptions"), QStringLiteral("ScheduledDelayedDateTime")},
                        {QStringLiteral("Schedule")});
