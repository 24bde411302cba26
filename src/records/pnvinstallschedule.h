#ifndef PNVINSTALLSCHEDULE_H
#define PNVINSTALLSCHEDULE_H

#include "hintent.h"

// CPNVInstallSchedule: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CPNVInstallSchedule : public CHIntentInheritor
{
public:
    CPNVInstallSchedule();
    CPNVInstallSchedule(const CPNVInstallSchedule& other);
    ~CPNVInstallSchedule() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // PNVINSTALLSCHEDULE_H
