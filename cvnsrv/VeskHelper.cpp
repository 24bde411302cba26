/*
 * Runs one piece of work on a thread and routes the library's call-outs by the thread they come
 * from. A thread-local pointer, set around the work, sends them into the helper's own store; on
 * other threads they go out at once. After start comes either handOver, which joins the thread and
 * replays the store, or cancel, which joins it and empties the store.
 */
#include "VeskHelper.h"

#include <cstdarg>
#include <cstdio>

#include "DebugPrintImpl.h"
#include "VeskAPI.private.h"

namespace {
// The notices of the helper whose thread this is; null on any other thread.
thread_local void *t_Notices = nullptr;
} // namespace

CVeskHelper::~CVeskHelper()
{
    cancel();
}

bool CVeskHelper::start(std::function<int(const std::atomic<bool> &cancelled)> work)
{
    if (m_thread)
        return false;
    // Reset before the thread exists and read after the join, so the result and the notices need
    // no lock.
    m_cancelled = false;
    m_result = 32;
    m_notices = Notices();
    try {
        m_thread = new std::thread([this, work] {
            t_Notices = &m_notices;
            m_result = work(m_cancelled);
            t_Notices = nullptr;
        });
    } catch (const std::exception &) {
        m_thread = nullptr;
        return false;
    }
    return true;
}

void CVeskHelper::join()
{
    if (!m_thread)
        return;
    m_thread->join();
    delete m_thread;
    m_thread = nullptr;
}

int CVeskHelper::handOver()
{
    if (!m_thread)
        return 32;
    join();
    Notices notices;
    std::swap(notices, m_notices);
    giveOut(notices);
    return m_result;
}

void CVeskHelper::cancel()
{
    if (!m_thread)
        return;
    m_cancelled = true;
    join();
    m_notices = Notices();
}

void CVeskHelper::giveOut(const Notices &notices)
{
    // However many replies were counted, the program gets one notice.
    if (notices.replies > 0)
        replyCame();
    if (notices.lateWaitMs > 0)
        replyLate(notices.lateWaitMs);
    for (const std::string &line : notices.reports)
        cvnsrv::ReportToRunLog("%s", line.c_str());
}

void CVeskHelper::replyCame()
{
    if (Notices *kept = static_cast<Notices *>(t_Notices)) {
        ++kept->replies;
        return;
    }
    if (VESK_REPLY_NOTICE notice = vesk_state::s_ReplyNotice.load())
        notice();
}

void CVeskHelper::replyLate(int waitMs)
{
    if (Notices *kept = static_cast<Notices *>(t_Notices)) {
        // The first late wait is kept; later ones on this helper are dropped.
        if (kept->lateWaitMs == 0)
            kept->lateWaitMs = waitMs;
        return;
    }
    if (VESK_WAIT_NOTICE notice = vesk_state::s_WaitNotice.load())
        notice(waitMs);
}

void CVeskHelper::reportToRunLog(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (Notices *kept = static_cast<Notices *>(t_Notices)) {
        // The debug line is printed at once; the run log's copy waits for handOver and is lost on
        // cancel.
        if (_DebugPrintEnabled(DBG_ERROR))
            _DebugPrint("%s\n", text);
        kept->reports.emplace_back(text);
        return;
    }
    cvnsrv::ReportToRunLog("%s", text);
}
