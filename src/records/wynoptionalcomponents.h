#ifndef WYNOPTIONALCOMPONENTS_H
#define WYNOPTIONALCOMPONENTS_H

#include "hintent.h"

// CWYNOptionalComponents: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNOptionalComponents : public CHIntentInheritor
{
public:
    CWYNOptionalComponents();
    CWYNOptionalComponents(const CWYNOptionalComponents& other);
    ~CWYNOptionalComponents() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNOPTIONALCOMPONENTS_H
