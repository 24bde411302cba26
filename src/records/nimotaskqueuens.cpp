/*
 * Names the object after its class and lets code holding only a CHIntent copy it or start an empty
 * one.
 */
#include "nimotaskqueuens.h"

CNIMOTaskQueueNS::CNIMOTaskQueueNS()
{
    setName(QStringLiteral("CNIMOTaskQueueNS"));
}

CNIMOTaskQueueNS::CNIMOTaskQueueNS(const CNIMOTaskQueueNS& other) : CHIntentInheritor(other) {}

CNIMOTaskQueueNS::~CNIMOTaskQueueNS() = default;

CHIntent* CNIMOTaskQueueNS::clone() const
{
    return new CNIMOTaskQueueNS(*this);
}

CHIntent* CNIMOTaskQueueNS::instance() const
{
    return new CNIMOTaskQueueNS();
}
