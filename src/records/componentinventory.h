#ifndef COMPONENTINVENTORY_H
#define COMPONENTINVENTORY_H

#include "hintent.h"

// CComponentInventory: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CComponentInventory : public CHIntentInheritor
{
public:
    CComponentInventory();
    CComponentInventory(const CComponentInventory& other);
    ~CComponentInventory() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // COMPONENTINVENTORY_H
