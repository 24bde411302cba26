#include "rootfolder.h"

#include "global.h"
#include "logger.h"
#include "safepath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A new folder that someone else takes in the moment between the set-aside
// and the make is set aside again, a few times at most.
const int kTries = 5;

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

safepath::Outcome refused(const QString& why)
{
    return safepath::Outcome{why};
}

// Why the entry is not a folder that root may use, empty when it is one.
QString faultOf(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a folder");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("it is owned by uid %1, not by root").arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("it is writable by group or others");
    return QString();
}

// Renames the entry aside under a name not taken yet; the name given back.
QByteArray setAsideAt(int parentFd, const QByteArray& name)
{
    const QByteArray stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1();
    for (int n = 0; n < 100; ++n)
    {
        QByteArray aside = name + ".set-aside-" + stamp;
        if (n > 0)
            aside += '-' + QByteArray::number(n);
        struct stat st;
        if (::fstatat(parentFd, aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        // A name someone else takes in between is hers to lose: what is set
        // aside is hers either way, and nothing of root's is replaced.
        if (::renameat(parentFd, name.constData(), parentFd, aside.constData()) == 0)
            return aside;
        return QByteArray();
    }
    return QByteArray();
}

} // namespace

namespace safepath
{

Outcome makeRootFolderIn(const QString& parent, const QString& name, mode_t mode, QString* setAside)
{
    if (setAside)
        setAside->clear();
    if (!isBareName(name))
        return refused(QStringLiteral("%1 is not a plain folder name").arg(name));
    const QString path = parent + QLatin1Char('/') + name;
    // The parent lies on the way to the folder: it may be a sticky folder
    // that anyone writes (no one else can rename or remove root's entry there).
    const QString cleanParent = QDir::cleanPath(parent);
    const QString above = QFileInfo(cleanParent).absolutePath();
    if (!cleanParent.startsWith(QLatin1Char('/')) || cleanParent == QLatin1String("/"))
        return refused(
            QStringLiteral("The folder %1 cannot be used: its folder is not a folder below \"/\"").arg(path));
    if (above != QLatin1String("/"))
    {
        const Outcome chain = checkChain(above);
        if (!chain)
            return refused(QStringLiteral("The folder %1 cannot be used: %2").arg(path, chain.reason()));
    }
    // Every folder above is root's: the parent's name leads where it was looked at.
    const Fd parentFd(
        ::open(QFile::encodeName(cleanParent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parentFd.get() < 0)
        return refused(QStringLiteral("The folder %1 cannot be used: its folder could not be opened (%2)")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat parentStat;
    if (::fstat(parentFd.get(), &parentStat) != 0 ||
        (parentStat.st_uid != 0 && parentStat.st_uid != ::geteuid()))
        return refused(QStringLiteral("The folder %1 cannot be used: its folder %2 is not owned by root")
                           .arg(path, cleanParent));
    if ((parentStat.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parentStat.st_mode & S_ISVTX) == 0)
        return refused(QStringLiteral("The folder %1 cannot be used: its folder %2 is writable by group or "
                                      "others and not sticky")
                           .arg(path, cleanParent));
    const QByteArray native = QFile::encodeName(name);
    for (int attempt = 0; attempt < kTries; ++attempt)
    {
        struct stat st;
        if (::fstatat(parentFd.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                return refused(QStringLiteral("The folder %1 could not be examined (%2)")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            if (::mkdirat(parentFd.get(), native.constData(), mode) != 0 && errno != EEXIST)
                return refused(QStringLiteral("The folder %1 could not be created (%2)")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            continue; // judged again below, whoever made it
        }
        const QString fault = faultOf(st);
        if (fault.isEmpty())
        {
            // What the name leads to now is the folder judged.
            const Fd folder(::openat(parentFd.get(), native.constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened;
            if (folder.get() >= 0 && ::fstat(folder.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino)
                return Outcome{};
            continue;
        }
        const QByteArray aside = setAsideAt(parentFd.get(), native);
        if (aside.isEmpty())
        {
            if (::fstatat(parentFd.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                continue;
            return refused(QStringLiteral("The folder %1 is not used: %2, and it could not be set aside (%3)")
                               .arg(path, fault, QString::fromLocal8Bit(std::strerror(errno))));
        }
        const QString asidePath = parent + QLatin1Char('/') + QFile::decodeName(aside);
        WYN_WARN(QStringLiteral("The folder %1 is not used: %2; it was set aside as %3 and a folder of "
                                "root's is made in its place")
                     .arg(path, fault, asidePath));
        if (setAside)
            *setAside = asidePath;
    }
    return refused(
        QStringLiteral("The folder %1 cannot be used: it was taken again each time it was made").arg(path));
}

} // namespace safepath
