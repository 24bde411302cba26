// The controller's clock as the local record store reads it (controllerclock.h).
#include "zrvadapter.h"

QString CZRVAdapter::controllerTime()
{
    QString etag;
    return getNimoTime(etag);
}

CControllerClock* CZRVAdapter::copyClock() const
{
    // The store has always kept an adapter of its own (see the copy rules above the class).
    return new CZRVAdapter(*this);
}
