#include "stagerunmarker.h"

#include "global.h"
#include "logger.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
const char kMediaNote[] = "DVD\n";
const qsizetype kNoteLimit = 64;
// Markers of this process that hold the lock.
int g_heldHere = 0;
} // namespace

CStageRunMarker::CStageRunMarker() = default;

CStageRunMarker::~CStageRunMarker()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        --g_heldHere;
    }
}

bool CStageRunMarker::heldInThisProcess()
{
    return g_heldHere > 0;
}

QString CStageRunMarker::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stage.lock"));
}

bool CStageRunMarker::acquire()
{
    if (m_fd >= 0)
        return true;
    const QByteArray native = QFile::encodeName(path());
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        WYN_ERROR(QStringLiteral("Unable to open the stage lock file %1").arg(path()));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    ++g_heldHere;
    return true;
}

bool CStageRunMarker::notedMediaInsert() const
{
    if (m_fd < 0)
        return false;
    char buffer[kNoteLimit] = {};
    const ssize_t n = ::pread(m_fd, buffer, sizeof(buffer) - 1, 0);
    return n > 0 && QByteArray(buffer, int(n)).contains(QByteArray(kMediaNote).trimmed());
}

void CStageRunMarker::clearNotes()
{
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) != 0)
        WYN_WARN(QStringLiteral("Unable to clear the stage lock file %1").arg(path()));
}

void CStageRunMarker::noteMediaInsert()
{
    if (m_fd < 0)
        return;
    const qsizetype size = qsizetype(sizeof(kMediaNote) - 1);
    if (::pwrite(m_fd, kMediaNote, size_t(size), 0) != size || ::fdatasync(m_fd) != 0)
        WYN_WARN(QStringLiteral("Unable to note the media insert in %1").arg(path()));
}

void CStageRunMarker::setInherited(bool inherited)
{
    if (m_fd < 0)
        return;
    const int flags = ::fcntl(m_fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFD, inherited ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}

CStageRunMarker::Inherited::Inherited(CStageRunMarker* marker) : m_marker(marker)
{
    if (m_marker)
        m_marker->setInherited(true);
}

CStageRunMarker::Inherited::~Inherited()
{
    if (m_marker)
        m_marker->setInherited(false);
}
