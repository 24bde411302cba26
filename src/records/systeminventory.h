#ifndef SYSTEMINVENTORY_H
#define SYSTEMINVENTORY_H

#include "hintent.h"

// CSystemInventory: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CSystemInventory : public CHIntentInheritor
{
public:
    CSystemInventory();
    CSystemInventory(const CSystemInventory& other);
    ~CSystemInventory() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // SYSTEMINVENTORY_H
