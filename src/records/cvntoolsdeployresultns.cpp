/*
 * Names the page for the object model and lets code holding only a CHIntent pointer copy it or
 * make a fresh one; both return a new heap object for the caller to own.
 */
#include "cvntoolsdeployresultns.h"

CCVNToolsDeployResultNS::CCVNToolsDeployResultNS()
{
    setName(QStringLiteral("CCVNToolsDeployResultNS"));
}

CCVNToolsDeployResultNS::CCVNToolsDeployResultNS(const CCVNToolsDeployResultNS& other)
    : CHIntentInheritor(other)
{
}

CCVNToolsDeployResultNS::~CCVNToolsDeployResultNS() = default;

CHIntent* CCVNToolsDeployResultNS::clone() const
{
    return new CCVNToolsDeployResultNS(*this);
}

CHIntent* CCVNToolsDeployResultNS::instance() const
{
    return new CCVNToolsDeployResultNS();
}

void CCVNToolsDeployResultNS::convertToZRVFormat() {}
