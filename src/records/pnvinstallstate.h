#ifndef PNVINSTALLSTATE_H
#define PNVINSTALLSTATE_H

#include "hintent.h"

// CPNVInstallState: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CPNVInstallState : public CHIntentInheritor
{
public:
    CPNVInstallState();
    CPNVInstallState(const CPNVInstallState& other);
    ~CPNVInstallState() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // PNVINSTALLSTATE_H
