#ifndef CVNTOOLSSYSTEMINVENTORYNS_H
#define CVNTOOLSSYSTEMINVENTORYNS_H

#include "hintent.h"

// CCVNToolsSystemInventoryNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CCVNToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CCVNToolsSystemInventoryNS();
    CCVNToolsSystemInventoryNS(const CCVNToolsSystemInventoryNS& other);
    ~CCVNToolsSystemInventoryNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // CVNTOOLSSYSTEMINVENTORYNS_H
