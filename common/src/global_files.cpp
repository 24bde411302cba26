// CGlobal: files and folders.

#include "global.h"
#include "folderlisting.h"

#include "atomicfile.h"
#include "global_p.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

namespace
{

const int kCopyAttempts = 3;
const int kCopyRetryWaitMs = 2000;
// copyFolder looks at the clock every this many items of one folder level.
const int kTimeoutCheckEvery = 10;
// Mode of a file written over that did not exist before.
const mode_t kNewFileMode = 0644;

bool lstatPath(const QString& path, struct stat& st)
{
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0;
}

bool unlinkPath(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    return ::unlink(native.constData()) == 0;
}

// Removal walks the tree through folder descriptors opened without following
// links, so a folder that is swapped for a link while the walk runs (as in
// world-writable /tmp) is never descended into: a link is removed itself,
// never what it points at.

// The visible entries of an open folder, split into real subfolders and
// everything else, each in name order ignoring case. Hidden names are left, as
// a folder listing leaves them, except the temporary files of CAtomicFile (a
// write or a download cut short): nothing else would ever remove those.
bool listForRemovalAt(int dirFd, QStringList& nonFolders, QStringList& folders)
{
    QStringList names;
    QStringList temporaries;
    {
        CFolderListing listing(dirFd);
        if (!listing.isOpen())
            return false;
        while (struct dirent* entry = listing.next())
        {
            if (entry->d_name[0] != '.')
                names << QFile::decodeName(entry->d_name);
            else if (CAtomicFile::isTemporaryName(entry->d_name))
                temporaries << QFile::decodeName(entry->d_name);
        }
    }
    names << temporaries;
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString& name : names)
    {
        struct stat st;
        const QByteArray native = QFile::encodeName(name);
        if (::fstatat(dirFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (name.startsWith(QLatin1Char('.')) && !S_ISREG(st.st_mode))
            continue; // only files are ever such temporaries
        if (S_ISDIR(st.st_mode))
            folders << name;
        else
            nonFolders << name;
    }
    return true;
}

bool removeFolderAt(int parentFd, const QString& name);

bool removeContentsAt(int dirFd)
{
    QStringList nonFolders;
    QStringList folders;
    if (!listForRemovalAt(dirFd, nonFolders, folders))
        return false;
    for (const QString& name : nonFolders)
    {
        if (::unlinkat(dirFd, QFile::encodeName(name).constData(), 0) != 0)
            return false;
    }
    for (const QString& name : folders)
    {
        if (!removeFolderAt(dirFd, name))
            return false;
    }
    return true;
}

// Removes the subfolder name of an open folder: its contents, then itself when
// no visible entry came back meanwhile.
bool removeFolderAt(int parentFd, const QString& name)
{
    const QByteArray native = QFile::encodeName(name);
    const int fd = ::openat(parentFd, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Another file system mounted below is not the tree's own: it is never entered.
    struct stat parentSt;
    struct stat st;
    if (::fstat(parentFd, &parentSt) != 0 || ::fstat(fd, &st) != 0 || parentSt.st_dev != st.st_dev)
    {
        ::close(fd);
        return false;
    }
    bool ok = removeContentsAt(fd);
    if (ok)
    {
        QStringList nonFolders;
        QStringList folders;
        ok = listForRemovalAt(fd, nonFolders, folders);
        if (ok && nonFolders.isEmpty() && folders.isEmpty())
            ok = ::unlinkat(parentFd, native.constData(), AT_REMOVEDIR) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool wynglobal::writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    return CAtomicFile::replace(path, bytes, kNewFileMode, CAtomicFile::KeepExistingMode);
}

bool CGlobal::copyFile(QString source, QString destination, bool overwrite)
{
    if (!QFile::exists(source))
        return false;
    // Without overwrite an existing file stays; with it, the copy is renamed
    // over the old one, which stays whole until then.
    bool copied = false;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt)
    {
        copied = (overwrite || !QFile::exists(destination)) && CAtomicFile::copy(source, destination);
        if (copied)
            break;
        if (attempt < kCopyAttempts)
            sleep(kCopyRetryWaitMs);
    }
    return copied;
}

bool CGlobal::deleteFile(QString path)
{
    if (path.isEmpty())
        return false;
    struct stat st;
    if (!lstatPath(path, st))
        return true;
    // No change of mode first: removal needs only the folder's permission, and
    // a mode change would follow a planted link to its target.
    return unlinkPath(path);
}

bool CGlobal::writeToFile(const QString& text, QString path)
{
    return wynglobal::writeFileAtomically(path, text.toUtf8());
}

bool CGlobal::readFromFile(QString& text, QString path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    text = stream.readAll();
    return true;
}

bool CGlobal::removeFolder(QString path)
{
    path = QDir::cleanPath(path);
    struct stat st;
    if (!lstatPath(path, st))
        return false;
    if (S_ISLNK(st.st_mode))
        return unlinkPath(path);
    if (!S_ISDIR(st.st_mode))
        return false;
    const QFileInfo info(path);
    const QByteArray parent = QFile::encodeName(info.absolutePath());
    const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    const bool ok = removeFolderAt(parentFd, info.fileName());
    ::close(parentFd);
    return ok;
}

bool CGlobal::clearFolder(QString path)
{
    // Opened part by part from the top, no link followed at any of them: the
    // folder emptied is the one the path names, not where a link on the way
    // leads.
    path = QDir::cleanPath(path);
    if (!path.startsWith(QLatin1Char('/')))
        path = QDir::cleanPath(QDir::currentPath() + QLatin1Char('/') + path);
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    {
        if (fd < 0)
            break;
        const int next = ::openat(fd, QFile::encodeName(part).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const bool ok = clearFolderAt(fd);
    ::close(fd);
    return ok;
}

bool CGlobal::clearFolderAt(int folderFd)
{
    return folderFd >= 0 && removeContentsAt(folderFd);
}

bool CGlobal::copyFolder(QString source, QString destination, QStringList namePatterns, bool recursive,
                         bool addOwnerExecute, bool moveFiles, QStringList exclusions, int timeoutMs)
{
    QDir sourceDir(source);
    sourceDir.setNameFilters(namePatterns);
    if (!sourceDir.exists())
        return false;
    QDir destinationDir(destination);
    if (!destinationDir.exists())
    {
        // The new folder's entry is flushed too, or a crash could take it
        // with every file copied into it.
        if (!QDir().mkdir(destination) ||
            !CAtomicFile::syncFolder(QFile::encodeName(QFileInfo(destination).absolutePath()).toStdString()))
            return false;
    }

    const QStringList files = sourceDir.entryList(namePatterns, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (files.isEmpty() && !recursive)
        return true;

    bool result = true;
    int count = 0;
    // Every kTimeoutCheckEvery items of a level: logs the time spent and tells
    // whether the time-out has passed.
    auto timedOut = [&count, timeoutMs]()
    {
        if (timeoutMs <= 0 || ++count != kTimeoutCheckEvery)
            return false;
        const int elapsed = CGlobal::timerElapsedMs();
        WYN_INFO(QString("Count  =%1 Time elapsed = %2, TimeOut = %3")
                     .arg(kTimeoutCheckEvery)
                     .arg(elapsed)
                     .arg(timeoutMs));
        count = 0;
        return elapsed > timeoutMs;
    };
    for (const QString& name : files)
    {
        bool itemResult = false;
        const QString from = source + QLatin1Char('/') + name;
        const QString to = destination + QLatin1Char('/') + name;
        if (!exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive))
        {
            WYN_INFO(QString("File %1 present in exclusion List. Not copying it").arg(name));
            itemResult = true;
        }
        else
        {
            WYN_INFO(QString("copying file: %1").arg(from));
            // Each file is copied in whole and flushed before its name appears.
            for (int attempt = 0; attempt < kCopyAttempts; ++attempt)
            {
                if (!QFile::exists(to) && CAtomicFile::copy(from, to, addOwnerExecute ? S_IXUSR : 0))
                {
                    itemResult = true;
                    break;
                }
                WYN_INFO(QString("File : %1 copy failed. Retrying the operation").arg(from));
            }
            if (itemResult)
            {
                WYN_INFO(QStringLiteral("file succesfully copied"));
                if (moveFiles)
                    QFile::remove(from);
            }
        }
        result = itemResult;
        if (timedOut())
            return itemResult;
        if (!itemResult)
            return false;
    }
    if (!files.isEmpty() && (!recursive || !result))
        return result;

    // Linked folders are not descended into, so a link loop cannot recurse.
    const QStringList folders = sourceDir.entryList(
        QStringList(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    if (folders.isEmpty())
        return true;
    count = 0;
    for (const QString& name : folders)
    {
        result = copyFolder(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name,
                            namePatterns, true, addOwnerExecute, moveFiles, QStringList(), 0);
        if (timedOut())
            return result;
        if (!result)
            return false;
    }
    return result;
}

void CGlobal::getCVNTARQFilesSize(QString folder, QStringList namePatterns, quint64& total)
{
    QDir dir(folder);
    if (!dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(namePatterns, QDir::AllEntries);
    for (const QFileInfo& entry : entries)
        total += static_cast<quint64>(entry.size());
    const QStringList folders =
        dir.entryList(QStringList(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : folders)
        getCVNTARQFilesSize(folder + QLatin1Char('/') + name, namePatterns, total);
}

bool CGlobal::getFreeDiskSpace(QString path, quint64& bytes)
{
    // df gets the path as an argument, never through a shell line.
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    if (!runProcess(QString(), QStringLiteral("df"), QStringList() << QStringLiteral("-P") << path, out, err,
                    exitCode, 30000) ||
        exitCode != 0 || out.isEmpty())
    {
        WYN_ERROR(QString("The command df -P %1 failed with return code (%2)").arg(path).arg(exitCode));
        return false;
    }
    const QStringList lines = QString::fromLocal8Bit(out).split('\n');
    const QStringList fields = lines.value(1).split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    bool ok = false;
    const quint64 blocks = fields.value(3).toULongLong(&ok, 10);
    if (!ok || blocks > (~quint64(0)) / 1024)
    {
        WYN_ERROR(
            QString("Could not read the free space of %1 from: %2").arg(path, QString::fromLocal8Bit(out)));
        return false;
    }
    bytes = blocks * 1024;
    WYN_INFO(QString("space available in bytes  is %1").arg(bytes));
    return true;
}

int CGlobal::readLinuxFile(QString path, QStringList& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        WYN_INFO(QString("Failed to open file [%1] in read only mode").arg(path));
        return 1;
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    while (!stream.atEnd())
    {
        const QString line = stream.readLine().simplified();
        if (!line.isEmpty())
            lines << line;
    }
    if (lines.isEmpty())
    {
        WYN_INFO(QString("Failed to read file [%1] or file is empty").arg(path));
        return 1;
    }
    return 0;
}
