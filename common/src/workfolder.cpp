#include "workfolder.h"
#include "safepath.h"

#include <QDir>
#include <QFile>

#include <cerrno>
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
    int fd;
    do
    {
        if (!entry.isEmpty())
            fd = ::openat(handle(), QFile::encodeName(entry).constData(), flags, mode);
        else
            fd = ::open(QFile::encodeName(path).constData(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int CWorkFolder::openFolderOf(const QString& path)
{
    if (!entryOf(path).isEmpty())
        return ::fcntl(handle(), F_DUPFD_CLOEXEC, 0);
    const QString folder = folderPart(QDir::cleanPath(path));
    return ::open(QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder).constData(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool CWorkFolder::removeFile(const QString& path)
{
    const QString entry = entryOf(path);
    const int rc = entry.isEmpty() ? ::unlink(QFile::encodeName(path).constData())
                                   : ::unlinkat(handle(), QFile::encodeName(entry).constData(), 0);
    return rc == 0 || errno == ENOENT;
}
