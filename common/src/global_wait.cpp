#include "global.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>

#include <time.h>

// A wait that keeps the process's event queue served: the settle times of the
// service commands and the media waits run inside Qt's event loop.
void CGlobal::timeToWait(int milliseconds)
{
    if (milliseconds <= 0)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    QElapsedTimer timer;
    timer.start();
    do
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
        struct timespec step = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
        nanosleep(&step, nullptr);
    } while (timer.elapsed() < milliseconds);
}

bool CGlobal::waitUntil(const std::function<bool()>& done, int limitMs, const QString& what, bool quiet)
{
    QElapsedTimer timer;
    timer.start();
    bool said = quiet;
    for (;;)
    {
        if (done())
            return true;
        const qint64 spent = timer.elapsed();
        if (spent >= limitMs)
            return false;
        if (!said && spent >= kAnnouncedWaitMs)
        {
            said = true;
            announceWait(what, limitMs - spent);
        }
        timeToWait(int(std::min<qint64>(kWaitLookMs, limitMs - spent)));
    }
}
