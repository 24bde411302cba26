#ifndef WYNSETTINGSDATA_H
#define WYNSETTINGSDATA_H

#include "hintent.h"

// CWYNSettingsData: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNSettingsData : public CHIntentInheritor
{
public:
    CWYNSettingsData();
    CWYNSettingsData(const CWYNSettingsData& other);
    ~CWYNSettingsData() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNSETTINGSDATA_H
