#include "safepath.h"

#include "baseconstants.h"
#include "global.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int kNameMaxBytes = 255;

// The text the mark holds, for whoever finds the file.
const char kOwnerMarkText[] =
    "This folder was made or taken over empty by wyn, which empties and removes it.\n";

// Trees under which the agent never stages; "/lib*" is every top-level name
// beginning with "lib".
const char* const kSystemTrees[] = {"/etc",  "/usr", "/bin",  "/sbin",    "/boot",    "/dev",
                                    "/proc", "/sys", "/root", "/var/lib", "/var/log", "/opt"};

bool isPlainPart(const QString& part)
{
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    if (part.toUtf8().size() > kNameMaxBytes)
        return false;
    for (const QChar c : part)
    {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || c == QLatin1Char('\\') || c == QLatin1Char('/'))
            return false;
    }
    return true;
}

bool lstatOf(const QString& path, struct stat& st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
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

// The agent's program folder ("/opt/wyn" for "/opt/wyn/bin/wyn") and the
// earlier installation layout's: staging below them is the agent's own.
QStringList ownProgramFolders()
{
    QStringList folders;
    if (QCoreApplication::instance())
    {
        QDir program(QCoreApplication::applicationDirPath());
        if (program.dirName() == QLatin1String("bin"))
            program.cdUp();
        folders << QDir::cleanPath(program.absolutePath());
    }
    const QString old = CGlobal::g_oldCVNWYNDir.path();
    if (!old.isEmpty() && old != QLatin1String("."))
        folders << QDir::cleanPath(old);
    return folders;
}

QString treeOf(const QString& cleaned)
{
    const QString first = cleaned.section(QLatin1Char('/'), 1, 1);
    if (first.startsWith(QLatin1String("lib"), Qt::CaseInsensitive))
        return QLatin1Char('/') + first;
    for (const char* tree : kSystemTrees)
    {
        const QString t = QLatin1String(tree);
        if (cleaned.compare(t, Qt::CaseInsensitive) == 0 ||
            cleaned.startsWith(t + QLatin1Char('/'), Qt::CaseInsensitive))
        {
            if (t == QLatin1String("/opt"))
            {
                for (const QString& own : ownProgramFolders())
                    if (own.compare(QLatin1String("/opt"), Qt::CaseInsensitive) != 0 &&
                        cleaned.startsWith(own + QLatin1Char('/'), Qt::CaseInsensitive))
                        return QString();
            }
            return t;
        }
    }
    return QString();
}

void setReason(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
}

// An open descriptor of the folder itself (never through a link at its last
// part) when it is a folder of the agent's user that no one else may write.
int openOwnedCandidate(const QString& folder, QString* reason)
{
    if (folder.isEmpty())
    {
        setReason(reason, QStringLiteral("no folder is named"));
        return -1;
    }
    const QByteArray native = QFile::encodeName(folder);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        struct stat st;
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            setReason(reason, QStringLiteral("it is a link"));
        else if (errno == ENOENT)
            setReason(reason, QStringLiteral("it does not exist"));
        else
            setReason(reason, QStringLiteral("it is not a folder"));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        ::close(fd);
        setReason(reason, QStringLiteral("it is not owned and writable only by the agent's user"));
        return -1;
    }
    return fd;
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
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir)
    {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir);
    bool empty = true;
    while (struct dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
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

// Opens the folder when it is the agent's, taking a folder over (marking it)
// when it is not marked yet and is empty or a default staging folder.
int openOwned(const QString& folder, QString* reason)
{
    const int fd = openOwnedCandidate(folder, reason);
    if (fd < 0)
        return -1;
    if (hasMarkAt(fd))
        return fd;
    if (!safepath::isDefaultStagingFolder(folder) && !isEmptyAt(fd))
    {
        ::close(fd);
        setReason(reason,
                  QStringLiteral("it was not made or taken over empty by the agent (it holds no %1 mark)")
                      .arg(QLatin1String(safepath::OwnerMarkName)));
        return -1;
    }
    if (!writeMarkAt(fd))
    {
        ::close(fd);
        setReason(reason, QStringLiteral("its owner mark could not be written"));
        return -1;
    }
    return fd;
}

} // namespace

namespace safepath
{

const char* const OwnerMarkName = ".wyn-owned";

QString reasonOf(Fault fault)
{
    switch (fault)
    {
    case Fault::None:
        return QString();
    case Fault::NoFolder:
        return QStringLiteral("no folder to hold it is set");
    case Fault::Empty:
        return QStringLiteral("the name is empty");
    case Fault::Absolute:
        return QStringLiteral("an absolute path is not a name inside the folder");
    case Fault::ParentStep:
        return QStringLiteral("the name steps out of the folder with \"..\"");
    case Fault::NotPlain:
        return QStringLiteral("the name is not a plain file name");
    case Fault::Link:
        return QStringLiteral("a link lies on the way");
    case Fault::NotFolder:
        return QStringLiteral("a part of the way is not a folder");
    case Fault::Outside:
        return QStringLiteral("the name leads outside the folder");
    }
    return QString();
}

QString Joined::reason() const
{
    return reasonOf(fault);
}

bool isBareName(const QString& name)
{
    return isPlainPart(name);
}

bool isPlainWord(const QString& name)
{
    if (!isPlainPart(name) || name.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : name)
        if (c.isSpace())
            return false;
    return true;
}

Joined joinRelative(const QString& folder, const QString& name)
{
    Joined joined;
    auto refuse = [&joined](Fault fault)
    {
        joined.fault = fault;
        return joined;
    };
    if (folder.isEmpty())
        return refuse(Fault::NoFolder);
    if (name.isEmpty())
        return refuse(Fault::Empty);
    if (name.startsWith(QLatin1Char('/')))
        return refuse(Fault::Absolute);
    const QStringList parts = name.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& part : parts)
    {
        if (part == QLatin1String(".."))
            return refuse(Fault::ParentStep);
        if (!isPlainPart(part))
            return refuse(Fault::NotPlain);
    }
    const QString base = QDir::cleanPath(folder);
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    if (!path.startsWith(base == QLatin1String("/") ? base : base + QLatin1Char('/')))
        return refuse(Fault::Outside);
    // Every part that exists on the way is a real folder, and the name itself
    // is no link.
    QString walk = base;
    for (int i = 0; i < parts.size(); ++i)
    {
        walk += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (!lstatOf(walk, st))
            break; // the rest does not exist yet
        if (S_ISLNK(st.st_mode))
            return refuse(Fault::Link);
        if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
            return refuse(Fault::NotFolder);
    }
    joined.path = path;
    return joined;
}

Joined joinName(const QString& folder, const QString& name)
{
    if (!folder.isEmpty() && !name.isEmpty() && !name.startsWith(QLatin1Char('/')) &&
        name.contains(QLatin1Char('/')))
    {
        Joined joined;
        joined.fault =
            name.split(QLatin1Char('/')).contains(QStringLiteral("..")) ? Fault::ParentStep : Fault::NotPlain;
        return joined;
    }
    return joinRelative(folder, name);
}

bool liesInSystemTree(const QString& folder, QString* tree)
{
    for (const QString& candidate : {QDir::cleanPath(folder), resolvedPath(folder)})
    {
        const QString found = treeOf(candidate);
        if (!found.isEmpty())
        {
            if (tree)
                *tree = found;
            return true;
        }
    }
    return false;
}

bool isDefaultStagingFolder(const QString& folder)
{
    const QString cleaned = QDir::cleanPath(folder);
    QStringList defaults{QStringLiteral("/var/tmp/wyn/") + STAGING_DIRECTORY_NAME};
    const QString work = CGlobal::g_engineTmpDir.path();
    if (!work.isEmpty() && work != QLatin1String("."))
        defaults << QDir::cleanPath(CGlobal::g_engineTmpDir.absoluteFilePath(STAGING_DIRECTORY_NAME));
    QString temp;
    if (CGlobal::getTempPath(temp) && !temp.isEmpty())
        defaults << QDir::cleanPath(temp + QStringLiteral("/wyn/") + STAGING_DIRECTORY_NAME);
    return defaults.contains(cleaned);
}

bool isOwnedFolder(const QString& folder)
{
    const int fd = openOwnedCandidate(folder, nullptr);
    if (fd < 0)
        return false;
    const bool marked = hasMarkAt(fd);
    ::close(fd);
    return marked;
}

bool makeOwnedFolder(const QString& folder, QString* reason)
{
    if (folder.isEmpty())
    {
        setReason(reason, QStringLiteral("no folder is named"));
        return false;
    }
    struct stat st;
    if (!lstatOf(folder, st) && !QDir().mkpath(folder))
    {
        setReason(reason, QStringLiteral("it could not be created"));
        return false;
    }
    const int fd = openOwned(folder, reason);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool markOwnedFolder(const QString& folder, QString* reason)
{
    const int fd = openOwnedCandidate(folder, reason);
    if (fd < 0)
        return false;
    const bool marked = hasMarkAt(fd) || writeMarkAt(fd);
    ::close(fd);
    if (!marked)
        setReason(reason, QStringLiteral("its owner mark could not be written"));
    return marked;
}

bool clearOwnedFolder(const QString& folder, QString* reason)
{
    const int fd = openOwned(folder, reason);
    if (fd < 0)
        return false;
    ::close(fd);
    if (!CGlobal::clearFolder(folder))
    {
        setReason(reason, QStringLiteral("not all of its content could be removed"));
        return false;
    }
    return true;
}

bool removeOwnedFolder(const QString& folder, QString* reason)
{
    const int fd = openOwned(folder, reason);
    if (fd < 0)
        return false;
    bool ok = CGlobal::clearFolder(folder);
    if (ok)
    {
        ::unlinkat(fd, OwnerMarkName, 0);
        ok = ::rmdir(QFile::encodeName(QDir::cleanPath(folder)).constData()) == 0;
        // A folder that stays keeps its mark: what is left in it is still the agent's.
        if (!ok)
            writeMarkAt(fd);
    }
    ::close(fd);
    if (!ok)
        setReason(reason, QStringLiteral("not all of its content could be removed"));
    return ok;
}

} // namespace safepath
