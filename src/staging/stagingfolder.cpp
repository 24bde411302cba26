/*
 * Reads, writes, copies and empties one folder through a descriptor pinned by open(), after
 * proving again at each operation that the name still leads there. check() is the gate: it opens
 * the folder on first use, later compares a fresh open with the pinned one, and the operations on
 * the content go ahead once it passes. The two leave functions swap the name and drop the handle,
 * so they belong before the first operation. Failures come back as an Outcome whose reason
 * refusal() turns into a sentence.
 */
#include "stagingfolder.h"

#include "atomicfile.h"
#include "constants.h"
#include "cvntarqadapter.h"
#include "folderlisting.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "wynmetadatainterface.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString Member = QStringLiteral("StagingDirectory");
// Where an older agent on Windows kept its staging folder by default.
const QString WindowsDefault =
    QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn");

safepath::Outcome refused(const QString& why)
{
    // An empty reason gets a general text, so a refusal has something to say in the message built
    // from it.
    return safepath::Outcome{why.isEmpty() ? QStringLiteral("it cannot be used") : why};
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// An entry of root's that no one else may write: what root itself placed in a
// folder that passed the chain.
bool isRootsOwn(const struct stat& st)
{
    // Owner 0 with mode 0755 passes; 0775 fails on the group's write bit, and 0757 on the others'.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Any descriptor, closed when it goes.
using Fd = safepath::FolderHandle;

// Copies one level of from into to (both open folders), descending into
// folders. Only plain files and folders of root's on the same file system.
bool copyLevel(int from, int to, dev_t device, const QString& where, QStringList& skipped, QString& fault)
{
    // There are two ways to fall short: an entry that does not qualify is named in skipped and the
    // copy goes on, while a failure of the copy itself fills fault and ends every level with
    // false.
    CFolderListing listing(from);
    if (!listing.isOpen())
    {
        fault = QStringLiteral("%1 could not be listed").arg(where);
        return false;
    }
    while (struct dirent* entry = listing.next())
    {
        const QByteArray name(entry->d_name);
        // The owner mark is passed over without being named in skipped, as it is no part of the
        // content.
        if (name == "." || name == ".." || name == safepath::OwnerMarkName)
            continue;
        const QString shown = where + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A device number other than the starting folder's means that another file system is
        // mounted at this entry.
        if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || !isRootsOwn(st) || st.st_dev != device)
        {
            skipped << shown;
            continue;
        }
        if (S_ISDIR(st.st_mode))
        {
            Fd sub(::openat(from, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid())
            {
                skipped << shown;
                continue;
            }
            // An existing folder of this name makes mkdirat fail with EEXIST, which ends the copy,
            // so the target has to be empty at the start. The mode is 0700 whatever the source
            // folder had.
            if (::mkdirat(to, name.constData(), 0700) != 0)
            {
                fault = QStringLiteral("%1 could not be made (%2)").arg(shown, errorText(errno));
                return false;
            }
            Fd made(::openat(to, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made.valid() || !copyLevel(sub.get(), made.get(), device, shown, skipped, fault))
            {
                // A deeper level has already put its own path and error in fault; it is empty here
                // when the new folder could not be opened.
                if (fault.isEmpty())
                    fault = QStringLiteral("%1 could not be opened").arg(shown);
                return false;
            }
            continue;
        }
        // The name may lead elsewhere since fstatat looked at it. O_NOFOLLOW refuses a link, and
        // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test below then
        // turns away.
        Fd in(::openat(from, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        // The inode has to match the one examined above, so the ownership test made there holds
        // for the file now open.
        if (!in.valid() || ::fstat(in.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
            !S_ISREG(opened.st_mode))
        {
            skipped << shown;
            continue;
        }
        // The agent's own mode: executable for root where the staged file was.
        const mode_t mode = (opened.st_mode & S_IXUSR) ? 0700 : 0600;
        int error = 0;
        if (!CAtomicFile::copyAt(in.get(), to, name.toStdString(), mode, &error))
        {
            fault = QStringLiteral("%1 could not be copied (%2)").arg(shown, errorText(error));
            return false;
        }
    }
    // This flushes the folder's own entries, once they are all made. A subfolder runs its whole
    // level first, so it is flushed before its parent.
    if (::fsync(to) != 0)
    {
        fault = QStringLiteral("the copy of %1 could not be flushed (%2)").arg(where, errorText(errno));
        return false;
    }
    return true;
}
} // namespace

CStagingFolder::CStagingFolder(CWYNMetadataInterface& metadata)
    : m_metadata(metadata), m_path(metadata.getString(CVNTOOLS_NS, Member))
{
}

CStagingFolder::CStagingFolder(CWYNMetadataInterface& metadata, const QString& folder)
    : m_metadata(metadata), m_path(folder)
{
}

bool CStagingFolder::leaveWindowsDefault()
{
    // The fragment may stand anywhere in the value and in any case, so a drive letter in front of
    // it does not matter.
    if (!m_path.contains(WindowsDefault, Qt::CaseInsensitive))
        return false;
    WYN_INFO(
        QString("Current Staging directory is %1, installation might fail for some components.").arg(m_path));
    // The temporary folder itself holds the agent's own files, which the run's clear would empty:
    // the run stages in today's default inside it instead.
    m_path = safepath::defaultStagingFolder();
    // A handle kept from the old name would make check() report a different folder; with none, the
    // next check() opens the new name.
    m_handle.reset();
    WYN_INFO(QString("Changing the Staging directory to %2.").arg(m_path));
    return true;
}

bool CStagingFolder::leaveBrandedFolder()
{
    const QString branded = CGlobal::g_oldCVNWYNDir.absoluteFilePath(STAGING_DIRECTORY_NAME);
    // Here the whole name has to match, case aside; a folder below the branded one is left as it
    // is.
    if (m_path.compare(branded, Qt::CaseInsensitive) != 0)
        return false;
    WYN_INFO(QStringLiteral("Updating branded staging directory to debranded one"));
    m_path = safepath::defaultStagingFolder();
    m_handle.reset();
    WYN_INFO(QString("The new staging directory is: %1").arg(m_path));
    if (m_metadata.setString(CVNTOOLS_NS, Member, m_path) != 0)
        WYN_INFO(QStringLiteral("Failed to update the new staging directory in ZRV"));
    return true;
}

safepath::Outcome CStagingFolder::open(bool make)
{
    // The earlier folder is let go first, so that it does not stay pinned when the name is refused
    // now.
    m_handle.reset();
    return safepath::openOwnedFolder(m_path, make, m_handle);
}

bool CStagingFolder::exists() const
{
    struct stat st;
    // lstat looks at the name itself, so a link counts as present even when its target is gone.
    return !m_path.isEmpty() && ::lstat(QFile::encodeName(m_path).constData(), &st) == 0;
}

QString CStagingFolder::refusal(const safepath::Outcome& why) const
{
    // The name comes from the record or a caller, so control characters in it are escaped before
    // it reaches a console or a log.
    return QStringLiteral("Staging directory %1 cannot be used: %2")
        .arg(CLogger::escapeControls(m_path), why.reason());
}

safepath::Outcome CStagingFolder::check()
{
    if (!m_handle.valid())
        return open(false);
    // The name is opened a second time beside the pinned handle, which stays the one in use. If
    // the folder was renamed and another made in its place, the new one may pass the chain, but
    // its device and inode pair differs and the run is refused.
    safepath::FolderHandle fresh;
    const safepath::Outcome opened = safepath::openOwnedFolder(m_path, false, fresh);
    if (!opened)
        return opened;
    struct stat pinned;
    struct stat now;
    if (::fstat(m_handle.get(), &pinned) != 0 || ::fstat(fresh.get(), &now) != 0 ||
        pinned.st_dev != now.st_dev || pinned.st_ino != now.st_ino)
        return refused(QStringLiteral("it is no longer the folder this run opened"));
    return opened;
}

safepath::Outcome CStagingFolder::checkedPath(QString& folder)
{
    // Emptied before the check, so a refused caller holds no name it could pass on.
    folder.clear();
    const safepath::Outcome checked = check();
    if (checked)
        folder = safepath::normalFolderName(m_path);
    return checked;
}

safepath::Outcome CStagingFolder::checkedProgram(const QString& relative, QString& program, bool* missing)
{
    program.clear();
    if (missing)
        *missing = false;
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    // Empty parts are dropped: "x64//tool" gives "x64" and "tool", and a leading slash does not
    // lead out of the folder.
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return refused(QStringLiteral("no program is named"));
    // The walk moves its descriptor from part to part, so it starts from a duplicate; moving the
    // pinned handle itself would lose the folder for later operations.
    Fd current(::fcntl(m_handle.get(), F_DUPFD_CLOEXEC, 0));
    QString shown = safepath::normalFolderName(m_path);
    for (int i = 0; i < parts.size(); ++i)
    {
        // For "x64/tool", i = 0 gives 1 == 2, so "x64" is opened as a folder; i = 1 gives 2 == 2,
        // so "tool" is opened as the program and has to be a plain file.
        const bool last = i + 1 == parts.size();
        if (!safepath::isBareName(parts.at(i)))
            return refused(QStringLiteral("%1 is not a name in it").arg(relative));
        shown += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(parts.at(i));
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(current.get(), name.constData(), flags));
        struct stat st;
        // ENOENT at any part counts as missing, so an absent "x64" folder is reported just as an
        // absent program in it. Other errors, such as a link in the way, leave missing false.
        if (!next.valid() && missing)
            *missing = errno == ENOENT;
        if (!next.valid())
            return refused(errno == ENOENT ? QStringLiteral("%1 does not exist").arg(shown)
                                           : QStringLiteral("%1 could not be opened without following a "
                                                            "link: %2")
                                                 .arg(shown, errorText(errno)));
        // The test is made on the open descriptor, not on the name, so it describes the very entry
        // the next part is looked up in.
        if (::fstat(next.get(), &st) != 0 || !isRootsOwn(st) || (last && !S_ISREG(st.st_mode)))
            return refused(QStringLiteral("%1 is not a %2 of root's that no one else may write")
                               .arg(shown, last ? QStringLiteral("plain file") : QStringLiteral("folder")));
        current = std::move(next);
    }
    program = shown;
    return checked;
}

safepath::Outcome CStagingFolder::checkedEngineFolder(QString& folder, bool& debranded)
{
    debranded = false;
    const safepath::Outcome checked = checkedPath(folder);
    if (!checked)
        return checked;
    debranded = CCVNTARQAdapter::isTARQDebranded(folder);
    QString program;
    bool missing = false;
    const safepath::Outcome engine = checkedProgram(
        QStringLiteral("x64/") + (debranded ? CVNTARQBINARY_DEBRANDED : CVNTARQBINARY), program, &missing);
    // An absent engine passes and the folder's name is still given; one that is there but refused
    // fails the call. The name was already filled in by checkedPath(), so it has to be emptied
    // again.
    if (!engine && !missing)
    {
        folder.clear();
        return engine;
    }
    return checked;
}

QString CStagingFolder::logGatheringFolder(bool& useEngineScript)
{
    if (!useEngineScript)
        return QString();
    QString program;
    bool missing = false;
    const safepath::Outcome script = checkedProgram(GATHERLOGS_SCRIPT, program, &missing);
    if (script)
        return safepath::normalFolderName(m_path);
    useEngineScript = false;
    // A script that is merely absent from a usable folder is an ordinary case and is not logged.
    // missing is also false when the folder itself was refused, so that is logged; the second
    // check() catches a folder that went bad after the script was found absent.
    if (!missing || !check())
        WYN_WARN(refusal(script) + QStringLiteral("; the logs are gathered with the agent's own script"));
    return QString();
}

safepath::Outcome CStagingFolder::readFile(const QString& name, QByteArray& bytes, qint64 limit,
                                           bool* missing)
{
    bytes.clear();
    if (missing)
        *missing = false;
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    if (!safepath::isBareName(name))
        return refused(QStringLiteral("%1 is not a name in it").arg(name));
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; fstat below then refuses
    // anything but a plain file.
    Fd fd(::openat(m_handle.get(), QFile::encodeName(name).constData(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
    {
        if (missing)
            *missing = errno == ENOENT;
        return refused(QStringLiteral("its file %1 could not be opened without following a link: %2")
                           .arg(name, errorText(errno)));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isRootsOwn(st))
        return refused(QStringLiteral("its file %1 is not a plain file of root's").arg(name));
    // Turns away a large file before any of it is read. A file of exactly limit bytes is accepted.
    if (st.st_size > limit)
        return refused(QStringLiteral("its file %1 is larger than %2 bytes").arg(name).arg(limit));
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(QStringLiteral("its file %1 could not be read (%2)").arg(name, errorText(errno)));
        if (n == 0)
            break;
        // The file can grow after fstat, so the limit is applied again to what was really read:
        // with limit 100000 and 65536 bytes held, a further 40000 would make 105536 and are
        // refused. bytes then keeps the part read so far, so it counts only on success.
        if (bytes.size() + n > limit)
            return refused(QStringLiteral("its file %1 is larger than %2 bytes").arg(name).arg(limit));
        bytes.append(buffer, int(n));
    }
    return checked;
}

safepath::Outcome CStagingFolder::writeFile(const QString& name, const QByteArray& bytes, mode_t mode)
{
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    if (!safepath::isBareName(name))
        return refused(QStringLiteral("%1 is not a name in it").arg(name));
    const QByteArray target = QFile::encodeName(name);
    struct stat st;
    // A folder of this name gets its own message before the writer starts. A failing fstatat is no
    // refusal, since the file may not exist yet.
    if (::fstatat(m_handle.get(), target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return refused(QStringLiteral("%1 in it is a folder").arg(name));
    int error = 0;
    if (!CAtomicFile::replaceAt(m_handle.get(), name, bytes, mode, CAtomicFile::ExactMode, &error))
        return refused(QStringLiteral("its file %1 could not be written (%2)").arg(name, errorText(error)));
    return checked;
}

safepath::Outcome CStagingFolder::removeTemporaries(int& removed)
{
    removed = 0;
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    // Only a writer's own leftover: a plain file of root's that no live writer holds.
    removed = CAtomicFile::removeTemporariesAt(m_handle.get());
    return checked;
}

safepath::Outcome CStagingFolder::removeFile(const QString& name)
{
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    if (!safepath::isBareName(name))
        return refused(QStringLiteral("%1 is not a name in it").arg(name));
    const QByteArray entry = QFile::encodeName(name);
    struct stat st;
    // Nothing of that name is already the wanted result, so the passed check is returned as
    // success.
    if (::fstatat(m_handle.get(), entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT
                   ? checked
                   : refused(
                         QStringLiteral("its file %1 could not be read (%2)").arg(name, errorText(errno)));
    if (!S_ISREG(st.st_mode))
        return refused(QStringLiteral("%1 in it is not a plain file").arg(name));
    // ENOENT is accepted here too, for a file that went between the look above and this call.
    if (::unlinkat(m_handle.get(), entry.constData(), 0) != 0 && errno != ENOENT)
        return refused(QStringLiteral("its file %1 could not be removed (%2)").arg(name, errorText(errno)));
    return checked;
}

safepath::Outcome CStagingFolder::clear()
{
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    // The pinned handle is handed over rather than the name, so what is emptied is the folder just
    // checked.
    return safepath::clearOwnedFolderAt(m_handle);
}

safepath::Outcome CStagingFolder::copyOutTo(const QString& target, QStringList& skipped)
{
    skipped.clear();
    const safepath::Outcome checked = check();
    if (!checked)
        return checked;
    safepath::FolderHandle to;
    // With make false the target has to exist already; its refusal is worded apart from one of the
    // staging folder, so the message tells which of the two is at fault.
    const safepath::Outcome opened = safepath::openOwnedFolder(target, false, to);
    if (!opened)
        return refused(QStringLiteral("the folder to copy into, %1, cannot be used: %2")
                           .arg(CLogger::escapeControls(target), opened.reason()));
    struct stat st;
    if (::fstat(m_handle.get(), &st) != 0)
        return refused(QStringLiteral("it could not be read (%1)").arg(errorText(errno)));
    QString fault;
    // The staging folder's own device is the measure for every level. After a fault, what was
    // copied so far stays in the target.
    if (!copyLevel(m_handle.get(), to.get(), st.st_dev, safepath::normalFolderName(m_path), skipped, fault))
        return refused(fault);
    return checked;
}
