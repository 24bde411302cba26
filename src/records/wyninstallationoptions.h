#ifndef WYNINSTALLATIONOPTIONS_H
#define WYNINSTALLATIONOPTIONS_H

#include "hintent.h"

// CWYNInstallationOptions: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNInstallationOptions : public CHIntentInheritor
{
public:
    CWYNInstallationOptions();
    CWYNInstallationOptions(const CWYNInstallationOptions& other);
    ~CWYNInstallationOptions() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNINSTALLATIONOPTIONS_H
