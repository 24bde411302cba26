// CZRVAdapter: the REST lock, which keeps the agent's processes from talking to the
// controller at the same time.

#include "zrvadapter.h"

#include "global.h"
#include "logger.h"
#include "ownedfolder.h"

#include "VeskAPI.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

const CFileLock::Kind CZRVAdapter::RestLockKind = {"REST lock", "nimorest.lock", CFileLock::Nesting::None,
                                                   false, 0600};

namespace
{

// Set when a wait of this process for the REST lock gave up.
std::atomic<bool> g_waitRanOut{false};
std::atomic<CZRVAdapter::RestLockGiveUp> g_giveUp{nullptr};
std::atomic<int> g_lastFailure{int(CZRVAdapter::ChannelFailure::None)};

std::mutex& wait_mutex()
{
    static std::mutex m;
    return m;
}
CZRVAdapter::RestLockWaits& waits()
{
    static CZRVAdapter::RestLockWaits w;
    return w;
}

// The holding of this process and its beat. The note is "<pid> <beat>": the
// beat only grows, over every take of the process, so a waiter sees a holder
// that takes the lock again and again move on as well as one that holds it
// for a long download. The waiter compares notes on its own monotonic clock;
// no clock is kept in the note.
std::mutex& beatMutex()
{
    static std::mutex m;
    return m;
}
CFileLock* g_held = nullptr;
quint64 g_beat = 0;
QElapsedTimer g_lastBeatWrite;
// A reply comes for every piece of a download: the note is written at most so often.
const int BeatWriteIntervalMs = 200;

void writeBeat(CFileLock& lock)
{
    (void)lock.writeNote(QByteArray::number(qint64(::getpid())) + ' ' + QByteArray::number(g_beat) + '\n');
    g_lastBeatWrite.start();
}

// The holder a note names: its first word is the pid (an older version's note is the pid alone).
qint64 holderPid(const QByteArray& note)
{
    const QList<QByteArray> words = note.simplified().split(' ');
    return CFileLock::pidOf(words.value(0));
}

// The pid whose wait line this process has printed, so that many short waits
// for one holder say it once.
std::atomic<qint64> g_announcedHolder{0};

} // namespace

// The REST lock file, shared by an adapter and its copies; closed with the
// last of them.
class CZRVAdapter::LockFile
{
public:
    explicit LockFile(const QString& path) : m_lock(RestLockKind, path) {}
    ~LockFile()
    {
        std::lock_guard<std::mutex> guard(beatMutex());
        if (g_held == &m_lock)
            g_held = nullptr;
    }
    CFileLock m_lock;
};

bool CZRVAdapter::restLockWaitRanOut()
{
    return g_waitRanOut;
}

void CZRVAdapter::setRestLockGiveUp(RestLockGiveUp giveUp)
{
    g_giveUp = giveUp;
}

void CZRVAdapter::setRestLockWaits(const RestLockWaits& w)
{
    std::lock_guard<std::mutex> guard(wait_mutex());
    waits() = w;
}

CZRVAdapter::ChannelFailure CZRVAdapter::lastChannelFailure()
{
    return ChannelFailure(g_lastFailure.load());
}

void CZRVAdapter::noteChannelFailure(ChannelFailure failure)
{
    g_lastFailure = int(failure);
}

void CZRVAdapter::channelProgress()
{
    std::lock_guard<std::mutex> guard(beatMutex());
    ++g_beat;
    if (g_held && (!g_lastBeatWrite.isValid() || g_lastBeatWrite.elapsed() >= BeatWriteIntervalMs))
        writeBeat(*g_held);
}

bool CZRVAdapter::isAgentProcess(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    struct stat own = {};
    // A host without /proc cannot tell: the holder is judged by its progress alone.
    if (::stat("/proc/self/exe", &own) != 0)
        return true;
    const QByteArray folder = "/proc/" + QByteArray::number(pid);
    struct stat entry = {};
    if (::stat(folder.constData(), &entry) != 0 || entry.st_uid != 0)
        return false;
    struct stat program = {};
    if (::stat((folder + "/exe").constData(), &program) == 0 && program.st_dev == own.st_dev &&
        program.st_ino == own.st_ino)
        return true;
    // A holder started before its program was replaced (an upgrade) runs the
    // file that was removed; its link still names the program's path.
    QString target = QFile::symLinkTarget(QString::fromLatin1(folder + "/exe"));
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    const QString ownPath = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return !target.isEmpty() && target == ownPath;
}

QString CZRVAdapter::describeProcess(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QByteArray line;
    if (file.open(QIODevice::ReadOnly))
        line = file.read(4096);
    const QList<QByteArray> words = line.split('\0');
    QString program = QFileInfo(QString::fromLocal8Bit(words.value(0))).fileName();
    // The command word only: a value (a password among them) is never shown.
    QString command = QString::fromLocal8Bit(words.value(1)).section(QLatin1Char('='), 0, 0).left(40);
    auto printable = [](QString text)
    {
        for (QChar& c : text)
            if (!c.isPrint())
                c = QLatin1Char('?');
        return text;
    };
    program = printable(program.left(40));
    command = printable(command);
    if (program.isEmpty())
        return QStringLiteral("pid %1").arg(pid);
    return command.isEmpty() ? program : program + QLatin1Char(' ') + command;
}

void CZRVAdapter::initCVNRESTLock()
{
    // The work folder is set up at start-up; an adapter built before that (a
    // record-store test, for one) has no lock and every controller call fails.
    const QString folder = CGlobal::g_engineTmpDir.path();
    QString lockPath;
    if (folder.isEmpty() || folder == QLatin1String("."))
    {
        WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    else
    {
        if (!QDir(folder).exists())
        {
            // Made private to root, as the agent's work folder is, and never by its name.
            safepath::FolderHandle made;
            (void)safepath::openPrivateFolder(folder, made);
        }
        if (QDir(folder).exists())
            lockPath = QDir(folder).absoluteFilePath(QLatin1String(RestLockKind.file));
        else
            WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    auto file = lockPath.isEmpty() ? nullptr : std::make_shared<LockFile>(lockPath);
    if (!file || file->m_lock.open() != CFileLock::Taken)
    {
        WYN_ERROR(file && !file->m_lock.error().isEmpty()
                      ? file->m_lock.error()
                      : QStringLiteral("Unable to create %1 file").arg(lockPath));
        m_lockfd = -1;
        m_lockfile.reset();
        return;
    }
    m_lockfile = file;
    m_lockfd = file->m_lock.openDescriptor();
    // Every reply the channel gets moves the beat of the holding.
    VeskSetReplyNotice(&CZRVAdapter::channelProgress);
}

void CZRVAdapter::uninitCVNRESTLock()
{
    // The descriptor closes with the last adapter that shares it.
    m_lockfile.reset();
    m_lockfd = -1;
}

int CZRVAdapter::lockCVNREST()
{
    if (!m_lockfile)
        return 1;
    CFileLock& lock = m_lockfile->m_lock;
    RestLockWaits limits;
    {
        std::lock_guard<std::mutex> guard(wait_mutex());
        limits = waits();
    }
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer sinceChange;
    QByteArray lastNote;
    bool said = false;
    for (;;)
    {
        const CFileLock::Result result = lock.tryLock();
        if (result == CFileLock::Taken)
        {
            std::lock_guard<std::mutex> guard(beatMutex());
            g_held = &lock;
            ++g_beat;
            writeBeat(lock);
            return 0;
        }
        if (result != CFileLock::HeldElsewhere)
        {
            WYN_ERROR(lock.error());
            return 1;
        }
        // A new holder or a moved beat is progress; the time is this
        // process's monotonic clock, never the holder's or the wall clock.
        const QByteArray note = CFileLock::readNote(lock.path());
        if (!sinceChange.isValid() || note != lastNote)
        {
            lastNote = note;
            sinceChange.start();
        }
        const qint64 pid = holderPid(note);
        const bool agent = isAgentProcess(pid);
        const QString who = agent ? describeProcess(pid) : QString();
        if (!said && waited.elapsed() >= limits.noticeMs)
        {
            said = true;
            const QString text =
                agent ? QStringLiteral("Waiting for the controller channel, which %1 (pid %2) is using; not "
                                       "waiting any longer if it shows no progress for %3 seconds")
                            .arg(who)
                            .arg(pid)
                            .arg(limits.noProgressMs / 1000)
                      : QStringLiteral("Waiting for the controller channel, which another process (pid %1) "
                                       "holds")
                            .arg(pid);
            WYN_INFO(text);
            if (!CGlobal::isAuto && pid != g_announcedHolder)
            {
                CGlobal::printOnConsole(text, true);
                std::fflush(stdout);
            }
            g_announcedHolder = pid;
        }
        if (sinceChange.elapsed() >= (agent ? limits.noProgressMs : limits.strangerMs))
        {
            QString text;
            if (agent)
                text = QStringLiteral("Another wyn process (%1, pid %2) holds the controller channel and has "
                                      "shown no progress for %3 seconds; not waiting for it any longer, "
                                      "retry later")
                           .arg(who)
                           .arg(pid)
                           .arg(limits.noProgressMs / 1000);
            else if (pid > 0)
                text = QStringLiteral("Another process (pid %1), not a running wyn process, holds the "
                                      "controller channel; not waiting for it, retry later")
                           .arg(pid);
            else
                text = QStringLiteral("Another process holds the controller channel; not waiting for it, "
                                      "retry later");
            WYN_ERROR(text);
            g_waitRanOut = true;
            noteChannelFailure(ChannelFailure::ChannelHeld);
            if (!CGlobal::isAuto)
                CGlobal::printOnConsole(text, true);
            // A command ends here, with this message alone.
            if (RestLockGiveUp giveUp = g_giveUp.load())
            {
                std::fflush(stdout);
                std::fflush(stderr);
                giveUp();
            }
            return 1;
        }
        ::usleep(useconds_t(CFileLock::LookIntervalMs) * 1000);
    }
}

bool CZRVAdapter::lockOrLog(int line)
{
    // The request would fail at once, unsent: no wait for the channel first
    // (its holder may be waiting for the same silent controller).
    if (VeskIsAwayCheckSpent())
    {
        WYN_LOG_AT(CLogger::ERROR, line,
                   QStringLiteral("REST call failed, Nimo is not answering; the call is not sent"), 0);
        noteChannelFailure(ChannelFailure::NoAnswer);
        return false;
    }
    if (lockCVNREST() == 0)
        return true;
    WYN_LOG_AT(CLogger::ERROR, line, QStringLiteral("Unable to lock nimorest.lock"), 0);
    return false;
}

int CZRVAdapter::onChannel(int line, const std::function<int(CRedfishLib&)>& call)
{
    if (!lockOrLog(line))
        return RC_FAILURE;
    ensureRedfishLib();
    const int result = m_redfishlib ? call(*m_redfishlib) : RC_FAILURE;
    unlockCVNREST();
    if (result != 0)
        noteCallFailure(result);
    return result;
}

int CZRVAdapter::unlockCVNREST()
{
    if (!m_lockfile)
        return 1;
    {
        std::lock_guard<std::mutex> guard(beatMutex());
        if (g_held == &m_lockfile->m_lock)
            g_held = nullptr;
    }
    m_lockfile->m_lock.unlock();
    return 0;
}

void CZRVAdapter::noteCallFailure(int result)
{
    if (result == RC_REST_UNAUTHORIZED || result == RC_CHANNEL_ACCESS_DENIED)
        noteChannelFailure(ChannelFailure::LoginNeeded);
    else if (result == RC_CHANNEL_DRIVER_MISSING)
        noteChannelFailure(ChannelFailure::NoDevice);
    else if (VeskIsControllerAway())
        noteChannelFailure(ChannelFailure::NoAnswer);
    else
        noteChannelFailure(ChannelFailure::Answered);
}
