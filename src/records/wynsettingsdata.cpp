#include "wynsettingsdata.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "recordsyncstate.h"
#include "wyninstallationoptions.h"
#include "wynoptionalcomponents.h"
#include "wynrebootoptions.h"
#include "wynschedule.h"

CWYNSettingsData::CWYNSettingsData()
{
    setName(RecordName::Settings);
    amm(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    amm(QStringLiteral("IgnoreWarnings"), false);
    amm(QStringLiteral("InstallationOptions"), QSharedPointer<CHIntent>(new CWYNInstallationOptions()), true);
    amm(QStringLiteral("MessageID"), QStringLiteral("None"));
    amm(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("None"));
    amm(QStringLiteral("OptionalComponents"), QSharedPointer<CHIntent>(new CWYNOptionalComponents()), true);
    amm(QStringLiteral("RebootOptions"), QSharedPointer<CHIntent>(new CWYNRebootOptions()), true);
    amm(QStringLiteral("RebootAllowed"), false);
    amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    amm(QStringLiteral("SaveLogs"), true);
    amm(QStringLiteral("TpmByPassFlag"), true);
    amm(QStringLiteral("Schedule"), QSharedPointer<CHIntent>(new CWYNSchedule()), true);
    amm(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    amm(QStringLiteral("StageRetryCount"), 2);
    amm(QStringLiteral("StageRetryDelay"), 600);
    amm(QStringLiteral("UriBaselineVersion"), QStringLiteral(""));
    amm(QStringLiteral("InstallSet"), QList<QSharedPointer<CHIntent>>(), true);
    amm(QStringLiteral("AdditionalMessageIDs"), QList<QSharedPointer<CHIntent>>(), true);
    amm(QStringLiteral("DirectDeploy"), false);
    amm(QStringLiteral("EnableNimoQueuedUpdates"), true);
    amm(QStringLiteral("WaitTimeInSeconds"), 0);
    amm(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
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
                                                  QStringList{QStringLiteral("AdditionalBaseline"),
                                                              QStringLiteral("IgnoreWarnings"),
                                                              QStringLiteral("InstallationOptions"),
                                                              QStringLiteral("MessageID"),
                                                              QStringLiteral("InstallOrStageOccurredViaMode"),
                                                              QStringLiteral("OptionalComponents"),
                                                              QStringLiteral("RebootOptions"),
                                                              QStringLiteral("RebootAllowed"),
                                                              QStringLiteral("RequestStatus"),
                                                              QStringLiteral("SaveLogs"),
                                                              QStringLiteral("TpmByPassFlag"),
                                                              QStringLiteral("Schedule"),
                                                              QStringLiteral("OperationMode"),
                                                              QStringLiteral("UriBaseline"),
                                                              QStringLiteral("StageRetryCount"),
                                                              QStringLiteral("StageRetryDelay"),
                                                              QStringLiteral("UriBaselineVersion"),
                                                              QStringLiteral("InstallSet"),
                                                              QStringLiteral("AdditionalMessageIDs"),
                                                              QStringLiteral("DirectDeploy"),
                                                              QStringLiteral("EnableNimoQueuedUpdates"),
                                                              QStringLiteral("WaitTimeInSeconds"),
                                                              QStringLiteral("UpdateSubOperationAllowed")} +
                                                      CRecordSyncState::bookkeepingMembers());

// The message entries of every record ("AdditionalMessageIDs") are written in this order.
static CRecordMemberOrder _order_AdditionalMessageIDs(QStringLiteral("AdditionalMessageIDs"),
                                                      {QStringLiteral("MessageID"),
                                                       QStringLiteral("MessageArgs")});
