/*
 * Provides a named but otherwise empty page object, whose isValid accepts any content without
 * looking at a member.
 */
#include "tasksettingsns.h"

CTaskSettingsNS::CTaskSettingsNS()
{
    setName(QStringLiteral("CTaskSettingsNS"));
}

CTaskSettingsNS::CTaskSettingsNS(const CTaskSettingsNS& other) : CHIntentInheritor(other) {}

// Goes through the base copy only; the name given by the default constructor is not set here.
CTaskSettingsNS::CTaskSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}

CTaskSettingsNS::~CTaskSettingsNS() = default;

CHIntent* CTaskSettingsNS::clone() const
{
    return new CTaskSettingsNS(*this);
}

CHIntent* CTaskSettingsNS::instance() const
{
    return new CTaskSettingsNS();
}

bool CTaskSettingsNS::isValid()
{
    // The agent's own task settings carry no rule of their own.
    return true;
}
