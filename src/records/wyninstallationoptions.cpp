#include "wyninstallationoptions.h"

CWYNInstallationOptions::CWYNInstallationOptions()
{
    setName(QStringLiteral("CWYNInstallationOptions"));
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

CHIntent* CWYNInstallationOptions::instance() const
{
    return new CWYNInstallationOptions();
}
