#ifndef TASKSETTINGSNS_H
#define TASKSETTINGSNS_H

#include "hintent.h"

// CTaskSettingsNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS();
    CTaskSettingsNS(const CTaskSettingsNS& other);
    explicit CTaskSettingsNS(const CHIntentInheritor& other);

    // Checks the page member by member, logging every fault found.
    bool isValid();
    ~CTaskSettingsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // TASKSETTINGSNS_H
