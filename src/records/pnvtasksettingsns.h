#ifndef PNVTASKSETTINGSNS_H
#define PNVTASKSETTINGSNS_H

#include "hintent.h"

// CPNVTaskSettingsNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CPNVTaskSettingsNS : public CHIntentInheritor
{
public:
    CPNVTaskSettingsNS();
    CPNVTaskSettingsNS(const CPNVTaskSettingsNS& other);
    explicit CPNVTaskSettingsNS(const CHIntentInheritor& other);

    // Checks the page member by member, logging every fault found.
    bool isValid();
    ~CPNVTaskSettingsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // PNVTASKSETTINGSNS_H
