#include "wynrebootoptions.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "settingsmembers.h"

CWYNRebootOptions::CWYNRebootOptions()
{
    setName(RecordName::RebootOptions);
    CSettingsMember::addDefaults(*this, CSettingsMember::RebootOptionsPage);
    enableActiveRecord();
}

CWYNRebootOptions::CWYNRebootOptions(const CWYNRebootOptions& other) : CHIntentInheritor(other) {}

CWYNRebootOptions::~CWYNRebootOptions() = default;

CHIntent* CWYNRebootOptions::clone() const
{
    return new CWYNRebootOptions(*this);
}

CHIntent* CWYNRebootOptions::instance() const
{
    return new CWYNRebootOptions();
}

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CWYNRebootOptions(RecordName::RebootOptions,
                             CSettingsMember::fileOrder(CSettingsMember::RebootOptionsPage),
                             {QStringLiteral("RebootOptions")});
