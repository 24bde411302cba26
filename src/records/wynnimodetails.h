#ifndef WYNNIMODETAILS_H
#define WYNNIMODETAILS_H

#include "hintent.h"

// CWYNNimoDetails: a settings record with fixed members and defaults; all state lives
// in the CHIntent members, so the class adds no data.
class CWYNNimoDetails : public CHIntentInheritor
{
public:
    CWYNNimoDetails();
    CWYNNimoDetails(const CWYNNimoDetails& other);
    ~CWYNNimoDetails() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // WYNNIMODETAILS_H
