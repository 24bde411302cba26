#include "wynrebootoptions.h"
#include "recordnames.h"
#include "recordmemberorder.h"

CWYNRebootOptions::CWYNRebootOptions()
{
    setName(RecordName::RebootOptions);
    amm(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    amm(QStringLiteral("DelaySeconds"), 60);
    amm(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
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
static CRecordMemberOrder _order_CWYNRebootOptions(RecordName::RebootOptions,
                                                   {QStringLiteral("Action"), QStringLiteral("DelaySeconds"),
                                                    QStringLiteral("RebootMessage")},
                                                   {QStringLiteral("RebootOptions")});
