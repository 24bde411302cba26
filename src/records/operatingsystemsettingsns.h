#ifndef OPERATINGSYSTEMSETTINGSNS_H
#define OPERATINGSYSTEMSETTINGSNS_H

#include "hintent.h"

// COperatingSystemSettingsNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other);
    ~COperatingSystemSettingsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // OPERATINGSYSTEMSETTINGSNS_H
