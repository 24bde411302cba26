// The channel library's helper thread: work that runs beside the caller (a
// channel prepared before it is asked for) and is handed to the caller once it
// has ended. A helper never calls out of the library: what it would have told
// the program (a reply came, a reply is late, a line for the run log) is kept
// and given out on the caller's thread when the caller takes the work over,
// with no lock of the library held.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CVeskHelper {
public:
    CVeskHelper() = default;
    // Cancels and joins work still under way.
    ~CVeskHelper();
    CVeskHelper(const CVeskHelper &) = delete;
    CVeskHelper &operator=(const CVeskHelper &) = delete;

    // Runs work(cancelled) on a thread of its own; false when no thread could
    // be started (work did not run). One work a helper at a time.
    bool start(std::function<int(const std::atomic<bool> &cancelled)> work);
    // Waits for the work to end, gives out on this thread what it noticed and
    // returns its result (32 when nothing was started). The caller holds none
    // of the library's module locks (its own channel's at most).
    int handOver();
    // Asks the work to stop at its next step, waits for it and drops what it
    // noticed: nothing of it is used.
    void cancel();

    // The call-outs of the library, each given now or kept when on a helper's
    // thread: a reply from the controller, a reply late by the notice's time
    // (the wait's whole length), a line for the run log.
    static void replyCame();
    static void replyLate(int waitMs);
    static void reportToRunLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

private:
    struct Notices {
        int replies = 0;
        int lateWaitMs = 0;
        std::vector<std::string> reports;
    };
    void join();
    void giveOut(const Notices &notices);

    std::thread *m_thread = nullptr; // on the heap: see the exit handler in the .cpp
    std::atomic<bool> m_cancelled{false};
    int m_result = 32;
    Notices m_notices;
};
