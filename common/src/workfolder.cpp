#include "workfolder.h"
#include "safepath.h"

#include "global.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct WorkFolderState
{
    safepath::FolderHandle handle;
    QString path;
};

WorkFolderState& state()
{
    static WorkFolderState work;
    return work;
}

QString folderPart(const QString& cleaned)
{
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : cleaned.left(slash);
}

// The last part of a path, empty when it has none to act on.
QString nameOf(const QString& path)
{
    const QString cleaned = QDir::cleanPath(path);
    const QString name = cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    return safepath::isBareName(name) ? name : QString();
}

} // namespace

safepath::Outcome CWorkFolder::setUp(const QString& folder, QString* setAside)
{
    safepath::FolderHandle handle;
    const safepath::Outcome opened = safepath::openPrivateFolder(folder, handle, setAside);
    if (!opened)
        return opened;
    state().handle = std::move(handle);
    state().path = QDir::cleanPath(folder);
    return opened;
}

void CWorkFolder::reset()
{
    state().handle.reset();
    state().path.clear();
}

bool CWorkFolder::isOpen()
{
    return state().handle.valid();
}

QString CWorkFolder::path()
{
    return state().path;
}

int CWorkFolder::handle()
{
    return state().handle.get();
}

QString CWorkFolder::entryOf(const QString& path)
{
    if (!isOpen() || path.isEmpty())
        return QString();
    const QString cleaned = QDir::cleanPath(path);
    if (folderPart(cleaned) != state().path)
        return QString();
    const QString name = cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    return safepath::isBareName(name) ? name : QString();
}

int CWorkFolder::openFile(const QString& path, int flags, mode_t mode)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const QString entry = entryOf(path);
    safepath::FolderHandle folder;
    if (entry.isEmpty())
    {
        const int opened = openFolderOf(path);
        if (opened < 0)
            return -1;
        folder.reset(opened);
    }
    const QString name = entry.isEmpty() ? nameOf(path) : entry;
    if (name.isEmpty())
    {
        errno = EINVAL;
        return -1;
    }
    // Truncated only once it is known to be root's: in a sticky folder
    // another account's file may stand at the name.
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd;
    do
        fd = ::openat(entry.isEmpty() ? folder.get() : handle(), QFile::encodeName(name).constData(),
                      flags & ~O_TRUNC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()))
    {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

safepath::Outcome CWorkFolder::openFolderOf(const QString& path, safepath::FolderHandle& folder)
{
    if (!entryOf(path).isEmpty())
    {
        folder.reset(::fcntl(handle(), F_DUPFD_CLOEXEC, 0));
        if (!folder.valid())
            return safepath::Outcome{QStringLiteral("the work folder could not be opened (%1)")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno)))};
        return safepath::Outcome{};
    }
    const QString part = folderPart(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
    // A file of root's own tree: root's links on the way (/var/run) are
    // followed, every folder they lead through checked again.
    return safepath::openCheckedFolder(part, false, folder, true);
}

int CWorkFolder::openFolderOf(const QString& path)
{
    safepath::FolderHandle folder;
    const safepath::Outcome opened = openFolderOf(path, folder);
    if (!opened)
    {
        const int error = errno;
        if (error != ENOENT)
            WYN_WARN(QStringLiteral("The folder of %1 is not used: %2").arg(path, opened.reason()));
        errno = error;
        return -1;
    }
    return folder.release();
}

safepath::Outcome CWorkFolder::openSubfolder(const QString& name, safepath::FolderHandle& folder, bool make)
{
    const QString shown = path() + QLatin1Char('/') + name;
    if (!isOpen())
        return safepath::Outcome{QStringLiteral("the work folder is not open")};
    if (!safepath::isBareName(name))
        return safepath::Outcome{QStringLiteral("%1 is not a plain folder name").arg(name)};
    const QByteArray native = QFile::encodeName(name);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    folder.reset(::openat(handle(), native.constData(), flags));
    if (!folder.valid() && errno == ENOENT && make)
    {
        if (::mkdirat(handle(), native.constData(), 0700) != 0 && errno != EEXIST)
            return safepath::Outcome{QStringLiteral("the folder %1 could not be created (%2)")
                                         .arg(shown, QString::fromLocal8Bit(std::strerror(errno)))};
        folder.reset(::openat(handle(), native.constData(), flags));
    }
    if (!folder.valid())
    {
        const int error = errno;
        return safepath::Outcome{error == ELOOP || error == ENOTDIR
                                     ? QStringLiteral("the folder %1 is a link or not a folder").arg(shown)
                                     : QStringLiteral("the folder %1 could not be opened (%2)")
                                           .arg(shown, QString::fromLocal8Bit(std::strerror(error)))};
    }
    struct stat st;
    if (::fstat(folder.get(), &st) != 0)
        return safepath::Outcome{QStringLiteral("the folder %1 could not be examined").arg(shown)};
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
    {
        folder.reset();
        return safepath::Outcome{
            QStringLiteral("the folder %1 is owned by uid %2, not by root").arg(shown).arg(st.st_uid)};
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        folder.reset();
        return safepath::Outcome{QStringLiteral("the folder %1 is writable by group or others").arg(shown)};
    }
    return safepath::Outcome{};
}

bool CWorkFolder::removeFile(const QString& path)
{
    const QString entry = entryOf(path);
    if (!entry.isEmpty())
        return ::unlinkat(handle(), QFile::encodeName(entry).constData(), 0) == 0 || errno == ENOENT;
    safepath::FolderHandle folder;
    if (!openFolderOf(path, folder))
        return errno == ENOENT;
    const QString name = nameOf(path);
    return !name.isEmpty() &&
           (::unlinkat(folder.get(), QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT);
}
