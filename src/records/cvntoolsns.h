#ifndef CVNTOOLSNS_H
#define CVNTOOLSNS_H

#include "hintent.h"

// CCVNToolsNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CCVNToolsNS : public CHIntentInheritor
{
public:
    CCVNToolsNS();
    CCVNToolsNS(const CCVNToolsNS& other);
    explicit CCVNToolsNS(const CHIntentInheritor& other);

    // Checks the page member by member, logging every fault found.
    bool isValid();
    ~CCVNToolsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // CVNTOOLSNS_H
