#include "atomicfile.h"
#include "filelock.h"
#include "folderlisting.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

const char kTemporaryMarker[] = ".tmp";
// Six letters or digits, as mkostemp's "XXXXXX".
const size_t kTemporarySuffixLength = 6;
const int kTemporaryAttempts = 100;

std::string randomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kTemporarySuffixLength] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes)))
    {
        // No randomness to be had: the time and pid still differ between writers.
        const unsigned long long seed =
            (unsigned long long)::getpid() * 2654435761ULL ^ (unsigned long long)::time(nullptr);
        for (size_t i = 0; i < sizeof(bytes); ++i)
            bytes[i] = (unsigned char)(seed >> (i * 8));
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += kLetters[b % (sizeof(kLetters) - 1)];
    return suffix;
}

std::string baseNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
        {
            errno = EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool isBareName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

CAtomicFile::Writer::Writer(std::string path) : m_path(std::move(path)), m_name(baseNameOf(m_path)) {}

CAtomicFile::Writer::Writer(int dirFd, std::string name)
    : m_name(std::move(name)), m_folderFd(dirFd >= 0 ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1)
{
}

CAtomicFile::Writer::~Writer()
{
    discard();
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

bool CAtomicFile::Writer::open()
{
    const bool handleForm = m_path.empty();
    if (!isBareName(m_name) || (handleForm && m_folderFd < 0))
    {
        errno = handleForm && isBareName(m_name) ? EBADF : EINVAL;
        return false;
    }
    discard();
    // Every step below acts on this one folder, never on the folder's name
    // looked up again: the caller's checked handle, or the path's folder
    // reached through its checked chain (the work folder on its handle).
    m_dirFd = handleForm ? ::fcntl(m_folderFd, F_DUPFD_CLOEXEC, 0)
                         : CWorkFolder::openFolderOf(QFile::decodeName(QByteArray::fromStdString(m_path)));
    if (m_dirFd < 0)
        return false;
    const std::string& name = m_name;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt)
    {
        const std::string temp = "." + name + kTemporaryMarker + randomSuffix();
        // Made new and 0600, so nobody else can open it while it fills.
        m_fd = ::openat(m_dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd >= 0)
        {
            m_temp = temp;
            // Held until the rename: removeTemporaries() leaves a file that a
            // live writer still fills, and takes only what a killed writer
            // left behind.
            (void)CFileLock::tryLockOpenFile(m_fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    const int saved = errno;
    discard();
    errno = saved;
    return false;
}

bool CAtomicFile::Writer::write(const void* data, size_t size)
{
    if (m_fd < 0)
    {
        errno = EBADF;
        return false;
    }
    return writeAll(m_fd, static_cast<const char*>(data), size);
}

bool CAtomicFile::Writer::commit(mode_t mode, ModeRule rule, int* error)
{
    auto fail = [this, error](int code)
    {
        discard();
        if (error)
            *error = code;
        errno = code;
        return false;
    };
    if (m_fd < 0)
        return fail(EBADF);
    const std::string& name = m_name;
    mode_t fileMode = mode & 07777;
    if (rule == KeepExistingMode)
    {
        // Only a file of the agent's own, at the name itself (no link
        // followed), passes its mode on; never one another account made, and
        // never a write bit for group or others.
        struct stat existing;
        if (::fstatat(m_dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(existing.st_mode) && (existing.st_uid == 0 || existing.st_uid == ::geteuid()))
            fileMode = existing.st_mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH);
    }
    if (::fchmod(m_fd, fileMode) != 0 || ::fsync(m_fd) != 0)
        return fail(errno);
    // Renamed while still open, so the writer's lock covers the file up to
    // the moment it stops being a temporary. A link at the name is replaced
    // itself, never followed.
    if (::renameat(m_dirFd, m_temp.c_str(), m_dirFd, name.c_str()) != 0)
        return fail(errno);
    m_temp.clear();
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(errno);
    // The new file is in place; a folder that cannot be flushed means the
    // rename may not survive a crash, which the caller must hear about.
    if (::fsync(m_dirFd) != 0)
        return fail(errno);
    discard();
    if (error)
        *error = 0;
    return true;
}

void CAtomicFile::Writer::discard()
{
    const int saved = errno;
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty())
    {
        ::unlinkat(m_dirFd, m_temp.c_str(), 0);
        m_temp.clear();
    }
    if (m_dirFd >= 0)
    {
        ::close(m_dirFd);
        m_dirFd = -1;
    }
    errno = saved;
}

namespace
{
bool replaceThrough(CAtomicFile::Writer& writer, const void* data, size_t size, mode_t mode,
                    CAtomicFile::ModeRule rule, int* error)
{
    if (!writer.open() || !writer.write(data, size))
    {
        const int code = errno;
        writer.discard();
        if (error)
            *error = code;
        errno = code;
        return false;
    }
    return writer.commit(mode, rule, error);
}
} // namespace

bool CAtomicFile::replace(const std::string& path, const void* data, size_t size, mode_t mode, ModeRule rule,
                          int* error)
{
    Writer writer(path);
    return replaceThrough(writer, data, size, mode, rule, error);
}

bool CAtomicFile::replaceAt(int dirFd, const std::string& name, const void* data, size_t size, mode_t mode,
                            ModeRule rule, int* error)
{
    Writer writer(dirFd, name);
    return replaceThrough(writer, data, size, mode, rule, error);
}

bool CAtomicFile::replaceAt(int dirFd, const std::string& name, const std::string& bytes, mode_t mode,
                            ModeRule rule, int* error)
{
    return replaceAt(dirFd, name, bytes.data(), bytes.size(), mode, rule, error);
}

bool CAtomicFile::replaceAt(int dirFd, const QString& name, const QByteArray& bytes, mode_t mode,
                            ModeRule rule, int* error)
{
    const QByteArray native = QFile::encodeName(name);
    return replaceAt(dirFd, std::string(native.constData(), size_t(native.size())), bytes.constData(),
                     size_t(bytes.size()), mode, rule, error);
}

bool CAtomicFile::replace(const std::string& path, const std::string& bytes, mode_t mode, ModeRule rule,
                          int* error)
{
    return replace(path, bytes.data(), bytes.size(), mode, rule, error);
}

bool CAtomicFile::replace(const QString& path, const QByteArray& bytes, mode_t mode, ModeRule rule,
                          int* error)
{
    const QByteArray native = QFile::encodeName(path);
    return replace(std::string(native.constData(), size_t(native.size())), bytes.constData(),
                   size_t(bytes.size()), mode, rule, error);
}

namespace
{
// Copies the open regular file in into the writer and commits it with mode.
bool copyThrough(int in, CAtomicFile::Writer& writer, mode_t mode, int* error)
{
    auto fail = [error, &writer](int code)
    {
        writer.discard();
        if (error)
            *error = code;
        errno = code;
        return false;
    };
    if (!writer.open())
        return fail(errno);
    char buffer[65536];
    off_t at = 0;
    for (;;)
    {
        const ssize_t n = ::pread(in, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !writer.write(buffer, size_t(n))))
            return fail(errno);
        if (n == 0)
            break;
        at += n;
    }
    return writer.commit(mode, CAtomicFile::ExactMode, error);
}

// The regular file's mode, or -1 with errno set when it is none.
int regularModeOf(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
    {
        errno = EINVAL;
        return -1;
    }
    return int(st.st_mode & 07777);
}
} // namespace

bool CAtomicFile::copy(const std::string& source, const std::string& target, mode_t extraModeBits, int* error)
{
    auto fail = [error](int code)
    {
        if (error)
            *error = code;
        errno = code;
        return false;
    };
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(errno);
    const int sourceMode = regularModeOf(in);
    if (sourceMode < 0)
    {
        const int code = errno;
        ::close(in);
        return fail(code);
    }
    Writer writer(target);
    // The source's permissions, but never a write bit for group or others or
    // a set-id bit: the copy is root's.
    const bool copied = copyThrough(
        in, writer, (mode_t(sourceMode) | extraModeBits) & 0777 & ~mode_t(S_IWGRP | S_IWOTH), error);
    const int code = errno;
    ::close(in);
    errno = code;
    return copied;
}

bool CAtomicFile::copyAt(int sourceFd, int dirFd, const std::string& name, mode_t mode, int* error)
{
    if (regularModeOf(sourceFd) < 0)
    {
        if (error)
            *error = errno;
        return false;
    }
    Writer writer(dirFd, name);
    return copyThrough(sourceFd, writer, mode & 0777, error);
}

bool CAtomicFile::copy(const QString& source, const QString& target, mode_t extraModeBits, int* error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    return copy(std::string(from.constData(), size_t(from.size())),
                std::string(to.constData(), size_t(to.size())), extraModeBits, error);
}

bool CAtomicFile::syncFolder(const std::string& folder)
{
    return ::syncFolder(folder);
}

bool CAtomicFile::syncFolderAt(int dirFd)
{
    return ::fsync(dirFd) == 0;
}

bool CAtomicFile::isTemporaryName(const std::string& entryName)
{
    const size_t marker = sizeof(kTemporaryMarker) - 1;
    if (entryName.size() < 2 + marker + kTemporarySuffixLength || entryName[0] != '.')
        return false;
    const size_t suffixAt = entryName.size() - kTemporarySuffixLength;
    if (entryName.compare(suffixAt - marker, marker, kTemporaryMarker) != 0)
        return false;
    for (size_t i = suffixAt; i < entryName.size(); ++i)
    {
        if (!isAlnum(entryName[i]))
            return false;
    }
    return true;
}

int CAtomicFile::removeTemporariesAt(int dirFd, const std::string& target)
{
    const std::string prefix = "." + target + kTemporaryMarker;
    if (dirFd < 0)
        return 0;
    std::vector<std::string> names;
    CFolderListing listing(dirFd);
    if (!listing.isOpen())
        return 0;
    while (struct dirent* entry = listing.next())
    {
        const std::string name = entry->d_name;
        const bool ofTarget = target.empty() || (name.size() == prefix.size() + kTemporarySuffixLength &&
                                                 name.compare(0, prefix.size(), prefix) == 0);
        if (ofTarget && isTemporaryName(name))
            names.push_back(name);
    }
    int removed = 0;
    for (const std::string& name : names)
    {
        // Opened first and judged by what was opened: a regular file of
        // root's, as a writer makes it; what another account made is not
        // the agent's, whatever its name.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened;
        struct stat named;
        const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                          (opened.st_uid == 0 || opened.st_uid == ::geteuid()) &&
                          ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        // A file whose writer is alive is locked: it is that writer's, not a leftover.
        if (ours && CFileLock::tryLockOpenFile(fd) && ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

int CAtomicFile::removeTemporaries(const std::string& folder, const std::string& target)
{
    const QString cleaned = QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(folder)));
    safepath::FolderHandle handle;
    if (cleaned == CWorkFolder::path() && CWorkFolder::isOpen())
        handle.reset(::fcntl(CWorkFolder::handle(), F_DUPFD_CLOEXEC, 0));
    else if (!safepath::openCheckedFolder(cleaned, false, handle, true))
        return 0;
    return removeTemporariesAt(handle.get(), target);
}
