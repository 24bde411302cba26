#ifndef WYNDATA_H
#define WYNDATA_H

#include "hintent.h"

// CWYNData: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNData : public CHIntentInheritor
{
public:
    CWYNData();
    CWYNData(const CWYNData& other);
    ~CWYNData() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNDATA_H
