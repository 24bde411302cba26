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
    CCVNToolsNS& operator=(const CCVNToolsNS& other) = default;
    explicit CCVNToolsNS(const CHIntentInheritor& other);

    // Checks the page member by member, logging every fault found.
    bool isValid();
    // A page read from the controller that fails its checks keeps every member
    // that passes; each one that does not takes the local record's value (the
    // initial one where the record fails too), said once as a WARN naming the
    // member and its value. Left as it is without a local record.
    void keepLocalValuesOfInvalidMembers();
    ~CCVNToolsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // CVNTOOLSNS_H
