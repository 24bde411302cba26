/*
 * Sets up the main settings record with its defaults, including a staging folder worked out from
 * the host's temporary path. The constructor adds the record's own members first, then the sync
 * bookkeeping, and enables the active record last. The order list at the end follows the same
 * sequence, with the bookkeeping members appended to the named ones.
 */
#include "wyndata.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "recordsyncstate.h"
#include "constants.h"
#include "global.h"

#include <QDir>

namespace
{
// The staging folder lies under the host's temporary folder; without one the
// default stays empty.
QString defaultStagingDirectory()
{
    QString tmp;
    if (!CGlobal::getTempPath(tmp))
        return QString();
    // With "/tmp" as the temporary path this gives "/tmp/wyn/" followed by STAGING_DIRECTORY_NAME;
    // cleanPath drops doubled separators and "." or ".." parts.
    return QDir::cleanPath(
        QDir(QDir(tmp).absoluteFilePath(QStringLiteral("wyn"))).absoluteFilePath(STAGING_DIRECTORY_NAME));
}
} // namespace

CWYNData::CWYNData()
{
    setName(RecordName::Main);
    amm(QStringLiteral("ServiceState"), QStringLiteral("Disabled"));
    amm(QStringLiteral("ServiceVersion"), QStringLiteral("2.7.1.0"));
    amm(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    // Kept as a number, and within the 2 to 1440 that CSettingValueRules sets as limits.
    amm(QStringLiteral("PollingIntervalInMinutes"), 5);
    amm(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    // Looked up on each default construction, so instance() asks for the temporary path again,
    // while copies do not pass through here.
    amm(QStringLiteral("StagingDirectory"), defaultStagingDirectory());
    amm(QStringLiteral("IsSelfUpdate"), false);
    amm(QStringLiteral("CVNTARQPID"), 0);
    amm(QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    amm(QStringLiteral("LastOperationTime"), QStringLiteral("None"));
    amm(QStringLiteral("Verify"), QStringLiteral("autoVerify"));
    amm(QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    amm(QStringLiteral("WYNCompName"), QStringLiteral(""));
    // The bookkeeping names come from CRecordSyncState both here and in the order list, so they
    // are not spelled out in this class.
    CRecordSyncState::addInitialBookkeeping(*this);
    enableActiveRecord();
}

CWYNData::CWYNData(const CWYNData& other) : CHIntentInheritor(other) {}

CWYNData::~CWYNData() = default;

CHIntent* CWYNData::clone() const
{
    return new CWYNData(*this);
}

CHIntent* CWYNData::instance() const
{
    return new CWYNData();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CWYNData> _member_CWYNData(RecordName::Main);

// The order of the members in the record file.
static CRecordMemberOrder _order_CWYNData(
    RecordName::Main,
    QStringList{QStringLiteral("ServiceState"), QStringLiteral("ServiceVersion"), QStringLiteral("Mode"),
                QStringLiteral("PollingIntervalInMinutes"), QStringLiteral("OperationRequestor"),
                QStringLiteral("StagingDirectory"), QStringLiteral("IsSelfUpdate"),
                QStringLiteral("CVNTARQPID"), QStringLiteral("LastBootUptime"),
                QStringLiteral("LastOperationTime"), QStringLiteral("Verify"),
                QStringLiteral("SelfUpdateStatus"), QStringLiteral("WYNCompName")} +
        CRecordSyncState::bookkeepingMembers());
