/*
 * Builds the manager's settings record with its default values. The constructor sets plain texts
 * and a flag, nests a fresh install state and install schedule as child objects, then adds the
 * sync bookkeeping. The two static objects at the end register the class and its member order
 * under the same record name that the constructor sets.
 */
#include "pnvdata.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "recordsyncstate.h"
#include "pnvinstallschedule.h"
#include "pnvinstallstate.h"

CPNVData::CPNVData()
{
    setName(RecordName::Manager);
    amm(QStringLiteral("BaselineUri"), QStringLiteral(""));
    amm(QStringLiteral("EnableNimoQueuedUpdates"), false);
    amm(QStringLiteral("InstallState"), QSharedPointer<CHIntent>(new CPNVInstallState()), true);
    amm(QStringLiteral("InstallSchedule"), QSharedPointer<CHIntent>(new CPNVInstallSchedule()), true);
    amm(QStringLiteral("InstallType"), QStringLiteral(""));
    // Adds an empty ETag and a synced mark of true, so a new record starts out as having nothing
    // owed to the controller.
    CRecordSyncState::addInitialBookkeeping(*this);
    enableActiveRecord();
}

CPNVData::CPNVData(const CPNVData& other) : CHIntentInheritor(other) {}

CPNVData::~CPNVData() = default;

CHIntent* CPNVData::clone() const
{
    return new CPNVData(*this);
}

CHIntent* CPNVData::instance() const
{
    // Starts again from the defaults, whereas clone() carries over this object's members.
    return new CPNVData();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CPNVData> _member_CPNVData(RecordName::Manager);

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CPNVData(RecordName::Manager,
                    QStringList{QStringLiteral("ApplianceUri"), QStringLiteral("BaselineUri"),
                                QStringLiteral("EnableNimoQueuedUpdates"), QStringLiteral("InstallState"),
                                QStringLiteral("InstallSchedule"), QStringLiteral("InstallType")} +
                        CRecordSyncState::bookkeepingMembers());
