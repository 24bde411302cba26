#ifndef WYNSCHEDULE_H
#define WYNSCHEDULE_H

#include "hintent.h"

// CWYNSchedule: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNSchedule : public CHIntentInheritor
{
public:
    CWYNSchedule();
    CWYNSchedule(const CWYNSchedule& other);
    ~CWYNSchedule() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNSCHEDULE_H
