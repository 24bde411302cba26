#ifndef PNVDATA_H
#define PNVDATA_H

#include "hintent.h"

// CPNVData: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CPNVData : public CHIntentInheritor
{
public:
    CPNVData();
    CPNVData(const CPNVData& other);
    ~CPNVData() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // PNVDATA_H
