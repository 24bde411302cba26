#ifndef CONTROLLERCLOCK_H
#define CONTROLLERCLOCK_H

#include <QString>

// The seam through which the local record store reads the controller's clock
// (a schedule is due by the controller's time, not the host's). The store
// stands below the controller REST adapter, which fills the seam: CZRVAdapter
// is a CControllerClock.
class CControllerClock
{
public:
    virtual ~CControllerClock() = default;
    // The controller's date and time as ISO 8601 text; empty when it cannot be read.
    virtual QString controllerTime() = 0;
    // A clock of the caller's own, kept for the caller's life; owned by the caller.
    virtual CControllerClock* copyClock() const = 0;
};

#endif // CONTROLLERCLOCK_H
