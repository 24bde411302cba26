#include "deployrunmarker.h"

#include "global.h"
#include "logger.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CDeployRunMarker::CDeployRunMarker() = default;

CDeployRunMarker::~CDeployRunMarker()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString CDeployRunMarker::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("deploy.lock"));
}

bool CDeployRunMarker::acquire()
{
    if (m_fd >= 0)
        return true;
    const QByteArray native = QFile::encodeName(path());
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        WYN_ERROR(QStringLiteral("Unable to open the deploy lock file %1").arg(path()));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void CDeployRunMarker::setInherited(bool inherited)
{
    if (m_fd < 0)
        return;
    const int flags = ::fcntl(m_fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFD, inherited ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}

CDeployRunMarker::Inherited::Inherited(CDeployRunMarker* marker) : m_marker(marker)
{
    if (m_marker)
        m_marker->setInherited(true);
}

CDeployRunMarker::Inherited::~Inherited()
{
    if (m_marker)
        m_marker->setInherited(false);
}
