/*
 * Gives the page object its class name and two factories for code that knows only CHIntent:
 * clone() copies the members, instance() starts without them; the caller owns either result.
 */
#include "operatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setName(QStringLiteral("COperatingSystemSettingsNS"));
}

COperatingSystemSettingsNS::COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other)
    : CHIntentInheritor(other)
{
}

COperatingSystemSettingsNS::~COperatingSystemSettingsNS() = default;

CHIntent* COperatingSystemSettingsNS::clone() const
{
    return new COperatingSystemSettingsNS(*this);
}

CHIntent* COperatingSystemSettingsNS::instance() const
{
    return new COperatingSystemSettingsNS();
}
