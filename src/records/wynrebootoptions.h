#ifndef WYNREBOOTOPTIONS_H
#define WYNREBOOTOPTIONS_H

#include "hintent.h"

// CWYNRebootOptions: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNRebootOptions : public CHIntentInheritor
{
public:
    CWYNRebootOptions();
    CWYNRebootOptions(const CWYNRebootOptions& other);
    ~CWYNRebootOptions() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNREBOOTOPTIONS_H
