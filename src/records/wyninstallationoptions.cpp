/*
 * Sets up the installation options record with its four switches, all off by default. The
 * constructor enables the active record once the switches are added, and the static order object
 * at the end lists them in the same sequence.
 */
#include "wyninstallationoptions.h"
#include "recordnames.h"
#include "recordmemberorder.h"

CWYNInstallationOptions::CWYNInstallationOptions()
{
    setName(RecordName::InstallationOptions);
    amm(QStringLiteral("Downgrade"), false);
    amm(QStringLiteral("FirmwareOnly"), false);
    amm(QStringLiteral("Rewrite"), false);
    amm(QStringLiteral("SoftwareOnly"), false);
    enableActiveRecord();
}

CWYNInstallationOptions::CWYNInstallationOptions(const CWYNInstallationOptions& other)
    : CHIntentInheritor(other)
{
}

CWYNInstallationOptions::~CWYNInstallationOptions() = default;

CHIntent* CWYNInstallationOptions::clone() const
{
    return new CWYNInstallationOptions(*this);
}

// The new record starts with every switch off, whatever is set in this one; clone() is the call
// that starts from this object.
CHIntent* CWYNInstallationOptions::instance() const
{
    return new CWYNInstallationOptions();
}

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CWYNInstallationOptions(RecordName::InstallationOptions,
                                   {QStringLiteral("Downgrade"), QStringLiteral("FirmwareOnly"),
                                    QStringLiteral("Rewrite"), QStringLiteral("SoftwareOnly")},
                                   {QStringLiteral("InstallationOptions")});
