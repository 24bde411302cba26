#include "wynsettingsdata.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "recordsyncstate.h"
#include "settingsmembers.h"

CWYNSettingsData::CWYNSettingsData()
{
    setName(RecordName::Settings);
    CSettingsMember::addDefaults(*this, CSettingsMember::SettingsPage);
    CRecordSyncState::addInitialBookkeeping(*this);
    enableActiveRecord();
}

CWYNSettingsData::CWYNSettingsData(const CWYNSettingsData& other) : CHIntentInheritor(other) {}

CWYNSettingsData::~CWYNSettingsData() = default;

CHIntent* CWYNSettingsData::clone() const
{
    return new CWYNSettingsData(*this);
}

CHIntent* CWYNSettingsData::instance() const
{
    return new CWYNSettingsData();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CWYNSettingsData> _member_CWYNSettingsData(RecordName::Settings);

// The order of the members in the record file.
static CRecordMemberOrder _order_CWYNSettingsData(RecordName::Settings,
                                                  CSettingsMember::fileOrder(CSettingsMember::SettingsPage) +
                                                      CRecordSyncState::bookkeepingMembers());

// The message entries of every record ("AdditionalMessageIDs") are written in this order.
static CRecordMemberOrder _order_AdditionalMessageIDs(QStringLiteral("AdditionalMessageIDs"),
                                                      {QStringLiteral("MessageID"),
                                                       QStringLiteral("MessageArgs")});
