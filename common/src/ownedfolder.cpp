#include "ownedfolder.h"
#include "folderlisting.h"

#include "baseconstants.h"
#include "constants.h"
#include "global.h"
#include "safepath.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

const int kNameMaxBytes = 255;
const int kPathMaxBytes = 4095;

// The text the mark holds, for whoever finds the file.
const char kOwnerMarkText[] =
    "This folder was made or taken over empty by wyn, which empties and removes it.\n";

// The system folders. A tree is refused with everything below it; the others
// only themselves (a folder below "/home" or "/mnt" may be a staging folder).
// Every top-level name beginning with "lib" is a tree as well.
struct SystemFolder
{
    const char* path;
    bool tree;
};
const SystemFolder kSystemFolders[] = {
    {"/etc", true},       {"/usr", true},          {"/bin", true},          {"/sbin", true},
    {"/boot", true},      {"/dev", true},          {"/proc", true},         {"/sys", true},
    {"/root", true},      {"/var/lib", true},      {"/var/log", true},      {"/opt", true},
    {"/home", false},     {"/media", false},       {"/mnt", false},         {"/run", false},
    {"/srv", false},      {"/tmp", false},         {"/var", false},         {"/var/tmp", false},
    {"/vmfs", false},     {"/bootbank", false},    {"/altbootbank", false}, {"/scratch", false},
    {"/store", false},    {"/locker", false},      {"/tardisks", false},    {"/productLocker", false},
    {"/vmimages", false}, {"/vmfs/volumes", false}};

using Handle = safepath::FolderHandle;

// How often a private folder is made again when another account keeps putting
// its own in its place between two steps.
const int kPrivateAttempts = 16;
const int kPrivateFolderMode = 0700;

safepath::Outcome refused(const QString& why)
{
    return safepath::Outcome{why};
}

bool isUnder(const QString& path, const QString& folder)
{
    return path.compare(folder, Qt::CaseInsensitive) == 0 ||
           path.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive);
}

// The path with its existing part resolved (links and all), the missing rest
// appended as it is.
QString resolvedPath(const QString& path)
{
    QString existing = QDir::cleanPath(path);
    QString rest;
    while (!existing.isEmpty() && existing != QLatin1String("/") && !QFileInfo::exists(existing))
    {
        const int cut = existing.lastIndexOf(QLatin1Char('/'));
        rest = existing.mid(cut) + rest;
        existing = cut > 0 ? existing.left(cut) : QStringLiteral("/");
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QDir::cleanPath(path);
    return QDir::cleanPath(canonical + rest);
}

QString cleanedFolder(const QDir& dir)
{
    const QString path = dir.path();
    if (path.isEmpty() || path == QLatin1String("."))
        return QString();
    return QDir::cleanPath(dir.absolutePath());
}

// The agent's own trees: its program folder (with the schema, script and
// config folders), the record folder, the work folder, the installer's
// folder and the earlier installation's program folder.
QStringList ownTrees()
{
    QStringList trees{QDir::cleanPath(WYN_INSTALL_PATH), QDir::cleanPath(WYN_RECORD_FOLDER),
                      QFileInfo(RECOVERY_FILE).absolutePath(), QStringLiteral("/var/tmp/wyn")};
    if (QCoreApplication::instance())
    {
        QDir program(QCoreApplication::applicationDirPath());
        if (program.dirName() == QLatin1String("bin"))
            program.cdUp();
        trees << QDir::cleanPath(program.absolutePath());
    }
    for (const QString& folder :
         {cleanedFolder(CGlobal::g_engineTmpDir), cleanedFolder(CGlobal::g_oldCVNWYNDir)})
        if (!folder.isEmpty())
            trees << folder;
    QString temp;
    if (CGlobal::getTempPath(temp) && !temp.isEmpty())
        trees << QDir::cleanPath(temp + QStringLiteral("/wyn"));
    trees.removeAll(QStringLiteral("/"));
    trees.removeDuplicates();
    return trees;
}

// The earlier installation's staging folder, which the clear-staging command
// still moves away from.
QString oldStagingFolder()
{
    const QString old = cleanedFolder(CGlobal::g_oldCVNWYNDir);
    return old.isEmpty() ? QString() : old + QLatin1Char('/') + STAGING_DIRECTORY_NAME;
}

QString ownTreeOf(const QString& cleaned)
{
    if (safepath::isDefaultStagingFolder(cleaned) ||
        cleaned.compare(oldStagingFolder(), Qt::CaseInsensitive) == 0)
        return QString();
    for (const QString& tree : ownTrees())
        if (isUnder(cleaned, tree))
            return tree;
    return QString();
}

QString systemTreeOf(const QString& cleaned)
{
    const QString first = cleaned.section(QLatin1Char('/'), 1, 1);
    if (first.startsWith(QLatin1String("lib"), Qt::CaseInsensitive))
        return QLatin1Char('/') + first;
    if (cleaned.compare(oldStagingFolder(), Qt::CaseInsensitive) == 0)
        return QString();
    for (const SystemFolder& folder : kSystemFolders)
    {
        const QString path = QLatin1String(folder.path);
        if (folder.tree ? isUnder(cleaned, path) : cleaned.compare(path, Qt::CaseInsensitive) == 0)
            return path;
    }
    return QString();
}

// What the folder is, for a sentence: the folder itself ("it") or one on its way.
QString subject(const QString& path, bool last)
{
    return last ? QStringLiteral("it") : QStringLiteral("the folder %1 on the way").arg(path);
}

// The one owner and mode rule: root's (or the agent's user's), and writable
// by no one else unless a sticky folder on the way (no one else can rename
// or remove root's entry in it).
QString faultOfStat(const struct stat& st, const QString& who, bool onTheWay)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("%1 is owned by uid %2, not by root").arg(who).arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (!onTheWay || (st.st_mode & S_ISVTX) == 0))
        return QStringLiteral("%1 is writable by group or others").arg(who);
    return QString();
}

// Whether the file system mounted at a part of the chain is another account's:
// a FUSE mount that an account other than root made (its "user_id" in the
// mount table) shows whatever owner and mode its maker's program chooses, so
// the part's own owner and mode say nothing there. Found by the mounted file
// system's device, which FUSE gives each mount of its own. A host whose mount
// table cannot be read has no such mounts to judge (nor FUSE for other
// accounts), so the part's owner and mode decide alone there.
QString faultOfMount(dev_t device, const QString& who)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray wanted = QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    for (const QByteArray& line : table.readAll().split('\n'))
    {
        // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
        const QList<QByteArray> fields = line.split(' ');
        const int dash = fields.indexOf("-");
        if (fields.size() < 3 || fields.at(2) != wanted || dash < 0 || dash + 3 >= fields.size())
            continue;
        const QByteArray type = fields.at(dash + 1);
        if (type != "fuse" && type != "fuseblk" && !type.startsWith("fuse."))
            continue;
        for (const QByteArray& option : fields.at(dash + 3).split(','))
        {
            if (option.startsWith("user_id=") && option.mid(8).toLongLong() != 0)
                return QStringLiteral("%1 is a file system that uid %2 mounted (%3), not root")
                    .arg(who, QString::fromLatin1(option.mid(8)), QString::fromLatin1(type));
        }
    }
    return QString();
}

// Whether an opened part of the chain keeps the rule.
QString faultOfPart(int fd, const QString& path, bool last)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("%1 could not be examined").arg(subject(path, last));
    return faultOfStat(st, subject(path, last), !last);
}

// Why a part could not be opened as a folder.
QString faultOfOpen(int parentFd, const QByteArray& name, const QString& path, bool last, int error)
{
    struct stat st;
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("%1 is a link").arg(subject(path, last));
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("%1 is not a folder").arg(subject(path, last));
    }
    if (error == ENOENT)
        return last ? QStringLiteral("it does not exist")
                    : QStringLiteral("the folder %1 does not exist").arg(path);
    return QStringLiteral("%1 could not be opened (%2)")
        .arg(subject(path, last), QString::fromLocal8Bit(std::strerror(error)));
}

// The end of a walk from "/": the folder's handle and its parent's, or
// missing when a part does not exist (and was not to be made).
struct Chain
{
    Handle folder;
    Handle parent;
    QByteArray name; // the folder's entry in the parent
    bool missing = false;
    // What was set aside on the way (one sentence each, for a WARN).
    QStringList setAside;
};

// What stands at an entry that is not a private folder of the agent's, for
// the sentence that says it was set aside.
QString whatStandsAt(int parentFd, const QByteArray& name)
{
    struct stat st;
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return QStringLiteral("could not be examined");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("is a link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("is not a folder");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("is owned by uid %1, not by root").arg(st.st_uid);
    return QStringLiteral("is writable by group or others");
}

// Whether an open folder is a private folder of the agent's: a real folder of
// root's that no one else may write; made mode 0700 through its handle.
bool isSoundPrivate(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return (st.st_mode & 07777) == kPrivateFolderMode || ::fchmod(fd, kPrivateFolderMode) == 0;
}

QString failedTo(const QString& what, const QString& path, int error)
{
    return QStringLiteral("%1 %2 (%3)").arg(path, what, QString::fromLocal8Bit(std::strerror(error)));
}

// Opens (or makes) the private folder name in the open parent; whatever else
// stands there is set aside by a fresh folder of root's that changes places
// with it, so the name never leads to anything but root's folder once this
// returns. Empty when done, else why not.
QString openPrivateStep(int parentFd, const QByteArray& name, const QString& path, Handle& out,
                        QStringList& setAside)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < kPrivateAttempts; ++attempt)
    {
        Handle found(::openat(parentFd, name.constData(), flags));
        const int openError = errno;
        if (found.valid() && isSoundPrivate(found.get()))
        {
            out = std::move(found);
            return QString();
        }
        if (!found.valid() && openError == ENOENT)
        {
            // Made, never taken over: an entry that appears meanwhile is judged again.
            if (::mkdirat(parentFd, name.constData(), kPrivateFolderMode) != 0 && errno != EEXIST)
                return failedTo(QStringLiteral("could not be created"), path, errno);
            continue;
        }
        if (!found.valid() && openError != ELOOP && openError != ENOTDIR)
            return failedTo(QStringLiteral("could not be opened"), path, openError);
        const QString what = whatStandsAt(parentFd, name);
        const QByteArray aside =
            name + ".set-aside-" +
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1() + '-' +
            QByteArray::number(qint64(::getpid())) + '-' + QByteArray::number(attempt);
        const QString asidePath =
            path.left(path.lastIndexOf(QLatin1Char('/')) + 1) + QFile::decodeName(aside);
        const QString sentence =
            QStringLiteral("The folder %1 %2; it was set aside as %3 and a new folder was made")
                .arg(path, what, asidePath);
        if (::mkdirat(parentFd, aside.constData(), kPrivateFolderMode) != 0)
        {
            if (errno == EEXIST)
                continue;
            return failedTo(QStringLiteral("could not be created"), asidePath, errno);
        }
        Handle fresh(::openat(parentFd, aside.constData(), flags));
        if (!fresh.valid() || !isSoundPrivate(fresh.get()))
        {
            ::unlinkat(parentFd, aside.constData(), AT_REMOVEDIR);
            return QStringLiteral("%1 could not be made private").arg(asidePath);
        }
        if (::renameat2(parentFd, aside.constData(), parentFd, name.constData(), RENAME_EXCHANGE) == 0)
        {
            setAside << sentence;
            out = std::move(fresh);
            return QString();
        }
        const int exchangeError = errno;
        if (exchangeError == ENOENT &&
            ::renameat2(parentFd, aside.constData(), parentFd, name.constData(), RENAME_NOREPLACE) == 0)
        {
            out = std::move(fresh);
            return QString();
        }
        ::unlinkat(parentFd, aside.constData(), AT_REMOVEDIR);
        if (exchangeError == ENOENT)
            continue;
        if (exchangeError != EINVAL && exchangeError != ENOSYS)
            return failedTo(QStringLiteral("could not be set aside"), path, exchangeError);
        // A file system without the exchange: what stands there is renamed
        // aside first, and the next attempt makes the folder.
        if (::renameat(parentFd, name.constData(), parentFd, aside.constData()) != 0)
            return failedTo(QStringLiteral("could not be set aside"), path, errno);
        setAside << sentence;
    }
    return QStringLiteral("%1 could not be made: another account put its own in its place each time")
        .arg(path);
}

// The most links of root's a walk follows.
const int kLinkHops = 40;

// Walks from "/" to the folder through handles opened without following a
// link, each part checked; with make, the missing parts are made on the way,
// and the agent's private folders on the way (and the folder itself with
// privateLast) are opened as openPrivateStep opens them. With rootsLinks, a
// link of root's on the way (in a folder that already passed the check, so
// that no one else can change it, such as /var/run) is followed: the walk
// starts again from "/" on what it leads to, every part checked again.
safepath::Outcome walkChain(const QString& folder, bool make, Chain& chain, bool privateLast = false,
                            bool rootsLinks = false, bool stickyLast = false)
{
    const QString cleaned = safepath::normalFolderName(folder);
    if (folder.isEmpty())
        return refused(QStringLiteral("no folder is named"));
    if (!cleaned.startsWith(QLatin1Char('/')))
        return refused(QStringLiteral("it is not an absolute path"));
    QStringList parts = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return refused(QStringLiteral("it is the root folder"));
    int hops = 0;
    Handle current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return refused(QStringLiteral("the root folder could not be opened"));
    QString fault = faultOfPart(current.get(), QStringLiteral("/"), false);
    if (!fault.isEmpty())
        return refused(fault);
    QString path;
    for (int i = 0; i < parts.size(); ++i)
    {
        const bool last = i + 1 == parts.size();
        const QByteArray name = QFile::encodeName(parts.at(i));
        path += QLatin1Char('/') + parts.at(i);
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Handle next;
        if (make && ((last && privateLast) || safepath::isPrivateFolder(path)))
        {
            fault = openPrivateStep(current.get(), name, path, next, chain.setAside);
            if (!fault.isEmpty())
                return refused(fault);
        }
        else
            next = Handle(::openat(current.get(), name.constData(), flags));
        if (!next.valid() && errno == ENOENT)
        {
            if (!make)
            {
                chain.missing = true;
                return safepath::Outcome{};
            }
            if (::mkdirat(current.get(), name.constData(), 0755) != 0 && errno != EEXIST)
                return refused(QStringLiteral("%1 could not be created (%2)")
                                   .arg(subject(path, last), QString::fromLocal8Bit(std::strerror(errno))));
            next = Handle(::openat(current.get(), name.constData(), flags));
        }
        if (!next.valid() && rootsLinks && (errno == ELOOP || errno == ENOTDIR))
        {
            struct stat st;
            char target[PATH_MAX];
            const ssize_t n = ::fstatat(current.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISLNK(st.st_mode) && st.st_uid == 0
                                  ? ::readlinkat(current.get(), name.constData(), target, sizeof(target) - 1)
                                  : -1;
            if (n > 0)
            {
                if (++hops > kLinkHops)
                    return refused(
                        QStringLiteral("%1 leads through too many links").arg(subject(path, last)));
                const QString to = QFile::decodeName(QByteArray(target, int(n)));
                // The parts walked so far are real folders, so ".." in a
                // relative target is their parent by name.
                const QString above = path.left(path.lastIndexOf(QLatin1Char('/')));
                QString resolved = to.startsWith(QLatin1Char('/')) ? to : above + QLatin1Char('/') + to;
                const QStringList rest = parts.mid(i + 1);
                if (!rest.isEmpty())
                    resolved += QLatin1Char('/') + rest.join(QLatin1Char('/'));
                parts = QDir::cleanPath(resolved).split(QLatin1Char('/'), Qt::SkipEmptyParts);
                if (parts.isEmpty())
                    return refused(QStringLiteral("%1 leads to the root folder").arg(subject(path, last)));
                current = Handle(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!current.valid())
                    return refused(QStringLiteral("the root folder could not be opened"));
                path.clear();
                i = -1;
                continue;
            }
            errno = ELOOP;
        }
        if (!next.valid())
            return refused(faultOfOpen(current.get(), name, path, last, errno));
        struct stat partStat;
        struct stat parentStat;
        fault = ::fstat(next.get(), &partStat) != 0 || ::fstat(current.get(), &parentStat) != 0
                    ? QStringLiteral("%1 could not be examined").arg(subject(path, last))
                    : faultOfStat(partStat, subject(path, last), !last || stickyLast);
        // Where the part is the top of another mount, the mount must be root's too.
        if (fault.isEmpty() && partStat.st_dev != parentStat.st_dev)
            fault = faultOfMount(partStat.st_dev, subject(path, last));
        if (!fault.isEmpty())
            return refused(fault);
        if (last)
        {
            chain.parent = std::move(current);
            chain.folder = std::move(next);
            chain.name = name;
        }
        else
            current = std::move(next);
    }
    return safepath::Outcome{};
}

bool hasMarkAt(int fd)
{
    struct stat st;
    return ::fstatat(fd, safepath::OwnerMarkName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether the open folder holds no visible entry (hidden ones are not counted,
// as a listing does not count them).
bool isEmptyAt(int fd)
{
    CFolderListing listing(fd);
    if (!listing.isOpen())
        return false;
    bool empty = true;
    while (struct dirent* entry = listing.next())
    {
        if (entry->d_name[0] != '.')
        {
            empty = false;
            break;
        }
    }
    return empty;
}

bool writeMarkAt(int fd)
{
    const int markFd =
        ::openat(fd, safepath::OwnerMarkName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (markFd < 0)
        return false;
    const ssize_t size = static_cast<ssize_t>(sizeof(kOwnerMarkText) - 1);
    const bool written = ::write(markFd, kOwnerMarkText, size) == size;
    return ::close(markFd) == 0 && written;
}

// Opens the folder through its checked chain when it is the agent's, taking
// a folder over (marking it) when it is not marked yet and is a default
// staging folder, or empty and takeOverEmpty. With make, a missing folder is
// made first. Never a folder that the folder rule refuses by its name.
safepath::Outcome openOwned(const QString& folder, bool make, bool takeOverEmpty, Chain& chain)
{
    const safepath::Outcome named = safepath::checkFolderName(folder);
    if (!named)
        return named;
    const safepath::Outcome walked = walkChain(folder, make, chain);
    for (const QString& sentence : qAsConst(chain.setAside))
        WYN_WARN(sentence);
    if (!walked)
        return walked;
    if (chain.missing)
        return refused(QStringLiteral("it does not exist"));
    const int fd = chain.folder.get();
    if (hasMarkAt(fd))
        return walked;
    if (!safepath::isDefaultStagingFolder(folder) && (!takeOverEmpty || !isEmptyAt(fd)))
        return refused(
            QStringLiteral("it was not made or taken over empty by the agent (it holds no %1 mark)")
                .arg(QLatin1String(safepath::OwnerMarkName)));
    if (!writeMarkAt(fd))
        return refused(QStringLiteral("its owner mark could not be written"));
    return walked;
}

} // namespace

namespace safepath
{

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int FolderHandle::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void FolderHandle::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

const char* const OwnerMarkName = ".wyn-owned";

QString normalFolderName(const QString& folder)
{
    if (!folder.startsWith(QLatin1Char('/')))
        return folder;
    QString name = folder;
    while (name.contains(QLatin1String("//")))
        name.replace(QLatin1String("//"), QLatin1String("/"));
    if (name.size() > 1 && name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return name;
}

QString systemFolderOf(const QString& folder)
{
    for (const QString& candidate : {QDir::cleanPath(folder), resolvedPath(folder)})
    {
        const QString found = systemTreeOf(candidate);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

Outcome checkFolderName(const QString& folder)
{
    if (folder.isEmpty())
        return refused(QStringLiteral("no folder is named"));
    if (!folder.startsWith(QLatin1Char('/')))
        return refused(QStringLiteral("it is not an absolute path"));
    if (folder.contains(QChar(0)))
        return refused(QStringLiteral("it holds a NUL character"));
    const QString cleaned = normalFolderName(folder);
    if (QFile::encodeName(cleaned).size() > kPathMaxBytes)
        return refused(QStringLiteral("it is longer than %1 bytes").arg(kPathMaxBytes));
    const QStringList parts = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return refused(QStringLiteral("it is the root folder"));
    for (const QString& part : parts)
    {
        if (part == QLatin1String(".."))
            return refused(QStringLiteral("it holds \"..\""));
        if (part == QLatin1String("."))
            return refused(QStringLiteral("it holds \".\""));
        if (QFile::encodeName(part).size() > kNameMaxBytes)
            return refused(QStringLiteral("a part of it is longer than %1 bytes").arg(kNameMaxBytes));
    }
    for (const QString& candidate : {cleaned, resolvedPath(cleaned)})
    {
        const QString own = ownTreeOf(candidate);
        if (!own.isEmpty())
            return refused(candidate.compare(own, Qt::CaseInsensitive) == 0
                               ? QStringLiteral("it is the agent's own folder %1").arg(own)
                               : QStringLiteral("it lies in the agent's own folder %1").arg(own));
    }
    const QString system = systemFolderOf(cleaned);
    if (!system.isEmpty())
        return refused(QStringLiteral("it lies in the system folder %1").arg(system));
    return Outcome{};
}

Outcome checkChain(const QString& folder)
{
    Chain chain;
    return walkChain(folder, false, chain);
}

QString installedStagingFolder()
{
    return QStringLiteral("/var/tmp/wyn/") + STAGING_DIRECTORY_NAME;
}

QString defaultStagingFolder()
{
    const QString work = cleanedFolder(CGlobal::g_engineTmpDir);
    return work.isEmpty() ? installedStagingFolder()
                          : QDir::cleanPath(work + QLatin1Char('/') + STAGING_DIRECTORY_NAME);
}

bool isDefaultStagingFolder(const QString& folder)
{
    const QString cleaned = QDir::cleanPath(folder);
    QStringList defaults{installedStagingFolder(), defaultStagingFolder()};
    QString temp;
    if (CGlobal::getTempPath(temp) && !temp.isEmpty())
        defaults << QDir::cleanPath(temp + QStringLiteral("/wyn/") + STAGING_DIRECTORY_NAME);
    return defaults.contains(cleaned);
}

bool isOwnedFolder(const QString& folder)
{
    Chain chain;
    return walkChain(folder, false, chain).ok() && !chain.missing && hasMarkAt(chain.folder.get());
}

Outcome makeOwnedFolder(const QString& folder)
{
    Chain chain;
    return openOwned(folder, true, true, chain);
}

Outcome markOwnedFolder(const QString& folder)
{
    const Outcome named = checkFolderName(folder);
    if (!named)
        return named;
    Chain chain;
    const Outcome walked = walkChain(folder, false, chain);
    if (!walked)
        return walked;
    if (chain.missing)
        return refused(QStringLiteral("it does not exist"));
    if (!hasMarkAt(chain.folder.get()) && !writeMarkAt(chain.folder.get()))
        return refused(QStringLiteral("its owner mark could not be written"));
    return walked;
}

Outcome clearOwnedFolder(const QString& folder)
{
    FolderHandle handle;
    const Outcome opened = openOwnedFolder(folder, false, handle);
    if (!opened)
        return opened;
    return clearOwnedFolderAt(handle);
}

Outcome openOwnedFolder(const QString& folder, bool make, FolderHandle& handle)
{
    Chain chain;
    const Outcome opened = openOwned(folder, make, true, chain);
    if (opened)
        handle = std::move(chain.folder);
    return opened;
}

Outcome clearOwnedFolderAt(const FolderHandle& folder)
{
    if (!folder.valid())
        return refused(QStringLiteral("it is not open"));
    if (!CGlobal::clearFolderAt(folder.get()))
        return refused(QStringLiteral("not all of its content could be removed"));
    return Outcome{};
}

Outcome removeOwnedFolder(const QString& folder)
{
    Chain chain;
    const Outcome opened = openOwned(folder, false, false, chain);
    if (!opened)
        return opened;
    const int fd = chain.folder.get();
    if (!CGlobal::clearFolderAt(fd))
        return refused(QStringLiteral("not all of its content could be removed"));
    // The entry removed is the folder emptied: the parent's entry still leads
    // to the same folder.
    struct stat held;
    struct stat entry;
    const bool same =
        ::fstat(fd, &held) == 0 &&
        ::fstatat(chain.parent.get(), chain.name.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == entry.st_dev && held.st_ino == entry.st_ino;
    if (!same)
        return refused(QStringLiteral("it was replaced while it was emptied"));
    ::unlinkat(fd, OwnerMarkName, 0);
    if (::unlinkat(chain.parent.get(), chain.name.constData(), AT_REMOVEDIR) != 0)
    {
        // A folder that stays keeps its mark: what is left in it is still the agent's.
        (void)writeMarkAt(fd);
        return refused(QStringLiteral("not all of its content could be removed"));
    }
    return opened;
}

Outcome removeOwnedFile(const QString& folder, const QString& name)
{
    if (!isBareName(name))
        return refused(QStringLiteral("%1 is not a plain file name").arg(name));
    Chain chain;
    const Outcome opened = openOwned(folder, false, false, chain);
    if (!opened)
        return opened;
    const QByteArray native = QFile::encodeName(name);
    struct stat st;
    if (::fstatat(chain.folder.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? opened : refused(QStringLiteral("%1 could not be examined").arg(name));
    if (!S_ISREG(st.st_mode))
        return refused(QStringLiteral("%1 is not a plain file").arg(name));
    if (::unlinkat(chain.folder.get(), native.constData(), 0) != 0)
        return refused(QStringLiteral("%1 could not be removed").arg(name));
    return opened;
}

Outcome openCheckedFolder(const QString& folder, bool make, FolderHandle& handle, bool rootsLinks)
{
    if (folder == QLatin1String("/"))
    {
        handle.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!handle.valid())
            return refused(QStringLiteral("the root folder could not be opened"));
        const QString fault = faultOfPart(handle.get(), QStringLiteral("/"), false);
        if (!fault.isEmpty())
        {
            handle.reset();
            errno = EACCES;
        }
        return refused(fault);
    }
    Chain chain;
    const Outcome walked = walkChain(folder, make, chain, false, rootsLinks, true);
    for (const QString& sentence : qAsConst(chain.setAside))
        WYN_WARN(sentence);
    if (!walked)
    {
        errno = EACCES;
        return walked;
    }
    if (chain.missing)
    {
        errno = ENOENT;
        return refused(QStringLiteral("the folder %1 does not exist").arg(normalFolderName(folder)));
    }
    handle = std::move(chain.folder);
    return walked;
}

Outcome openPrivateFolder(const QString& folder, FolderHandle& handle, QString* setAside)
{
    Chain chain;
    const Outcome walked = walkChain(folder, true, chain, true);
    if (setAside)
        *setAside = chain.setAside.join(QStringLiteral("; "));
    if (!walked)
        return walked;
    handle = std::move(chain.folder);
    return walked;
}

bool isPrivateFolder(const QString& folder)
{
    const QString cleaned = normalFolderName(folder);
    if (cleaned == QLatin1String("/var/tmp/wyn"))
        return true;
    QString temp;
    return CGlobal::getTempPath(temp) && !temp.isEmpty() &&
           cleaned == normalFolderName(temp + QStringLiteral("/wyn"));
}

Outcome checkOwnFile(const QString& path)
{
    const QFileInfo info(QDir::cleanPath(path));
    Chain chain;
    Outcome walked = walkChain(info.absolutePath(), false, chain);
    if (!walked)
        return walked;
    if (chain.missing)
        return refused(QStringLiteral("its folder does not exist"));
    struct stat st;
    const QByteArray name = QFile::encodeName(info.fileName());
    if (::fstatat(chain.folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refused(QStringLiteral("it does not exist"));
    if (S_ISLNK(st.st_mode))
        return refused(QStringLiteral("it is a link"));
    if (!S_ISREG(st.st_mode))
        return refused(QStringLiteral("it is not a plain file"));
    const QString fault = faultOfStat(st, QStringLiteral("it"), false);
    return fault.isEmpty() ? walked : refused(fault);
}

} // namespace safepath
