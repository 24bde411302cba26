/*
 * Builds the install schedule that CPNVData nests under its InstallSchedule member. The
 * constructor gives the four members their defaults, and the static objects at the end register
 * the class by name and fix the order of its members. That order is also given the name
 * InstallSchedule, because the parent record holds the object under that name and not under its
 * class name.
 */
#include "pnvinstallschedule.h"
#include "recordmemberorder.h"

CPNVInstallSchedule::CPNVInstallSchedule()
{
    setName(QStringLiteral("CPNVInstallSchedule"));
    // All four defaults are empty texts, so an unset schedule still has its members and a date not
    // yet chosen reads as "".
    amm(QStringLiteral("DateTime"), QStringLiteral(""));
    amm(QStringLiteral("ScheduleOptions"), QStringLiteral(""));
    amm(QStringLiteral("ScheduleType"), QStringLiteral(""));
    amm(QStringLiteral("ScheduledDelayedDateTime"), QStringLiteral(""));
    enableActiveRecord();
}

CPNVInstallSchedule::CPNVInstallSchedule(const CPNVInstallSchedule& other) : CHIntentInheritor(other) {}

CPNVInstallSchedule::~CPNVInstallSchedule() = default;

CHIntent* CPNVInstallSchedule::clone() const
{
    return new CPNVInstallSchedule(*this);
}

CHIntent* CPNVInstallSchedule::instance() const
{
    return new CPNVInstallSchedule();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CPNVInstallSchedule>
    _member_CPNVInstallSchedule(QStringLiteral("CPNVInstallSchedule"));

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CPNVInstallSchedule(QStringLiteral("CPNVInstallSchedule"),
                               {QStringLiteral("DateTime"), QStringLiteral("ScheduleOptions"),
                                QStringLiteral("ScheduleType"), QStringLiteral("ScheduledDelayedDateTime")},
                               {QStringLiteral("InstallSchedule")});
