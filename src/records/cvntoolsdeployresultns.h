#ifndef CVNTOOLSDEPLOYRESULTNS_H
#define CVNTOOLSDEPLOYRESULTNS_H

#include "hintent.h"

// CCVNToolsDeployResultNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CCVNToolsDeployResultNS : public CHIntentInheritor
{
public:
    CCVNToolsDeployResultNS();
    CCVNToolsDeployResultNS(const CCVNToolsDeployResultNS& other);

    void convertToZRVFormat();
    ~CCVNToolsDeployResultNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // CVNTOOLSDEPLOYRESULTNS_H
