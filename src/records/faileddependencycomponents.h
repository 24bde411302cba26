#ifndef FAILEDDEPENDENCYCOMPONENTS_H
#define FAILEDDEPENDENCYCOMPONENTS_H

#include "hintent.h"

// CFailedDependencyComponents: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CFailedDependencyComponents : public CHIntentInheritor
{
public:
    CFailedDependencyComponents();
    CFailedDependencyComponents(const CFailedDependencyComponents& other);
    ~CFailedDependencyComponents() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // FAILEDDEPENDENCYCOMPONENTS_H
