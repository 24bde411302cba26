#ifndef NIMOTASKQUEUENS_H
#define NIMOTASKQUEUENS_H

#include "hintent.h"

// CNIMOTaskQueueNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CNIMOTaskQueueNS : public CHIntentInheritor
{
public:
    CNIMOTaskQueueNS();
    CNIMOTaskQueueNS(const CNIMOTaskQueueNS& other);
    ~CNIMOTaskQueueNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // NIMOTASKQUEUENS_H
