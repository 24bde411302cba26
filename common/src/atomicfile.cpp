#include "atomicfile.h"
#include "folderlisting.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

const char kTemporaryMarker[] = ".tmp";
// mkostemp's "XXXXXX".
const size_t kTemporarySuffixLength = 6;

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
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

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

CAtomicFile::Writer::Writer(std::string path) : m_path(std::move(path)) {}

CAtomicFile::Writer::~Writer()
{
    discard();
}

bool CAtomicFile::Writer::open()
{
    const std::string name = baseNameOf(m_path);
    if (m_path.empty() || name.empty())
    {
        errno = EINVAL;
        return false;
    }
    discard();
    std::string pattern = folderOf(m_path) + "/." + name + kTemporaryMarker + "XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // mkostemp creates the file 0600, so nobody else can open it while it fills.
    m_fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_temp = temp.data();
    // Held until the rename: removeTemporaries() leaves a file that a live
    // writer still fills, and takes only what a killed writer left behind.
    ::flock(m_fd, LOCK_EX | LOCK_NB);
    return true;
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
    mode_t fileMode = mode & 07777;
    if (rule == KeepExistingMode)
    {
        struct stat existing;
        if (::stat(m_path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            fileMode = existing.st_mode & 07777;
    }
    if (::fchmod(m_fd, fileMode) != 0 || ::fsync(m_fd) != 0)
        return fail(errno);
    // Renamed while still open, so the writer's lock covers the file up to
    // the moment it stops being a temporary.
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0)
        return fail(errno);
    m_temp.clear();
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(errno);
    // The new file is in place; a folder that cannot be flushed means the
    // rename may not survive a crash, which the caller must hear about.
    if (!syncFolder(folderOf(m_path)))
        return fail(errno);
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
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
    errno = saved;
}

bool CAtomicFile::replace(const std::string& path, const void* data, size_t size, mode_t mode, ModeRule rule,
                          int* error)
{
    Writer writer(path);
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
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
    {
        const int code = ::fstat(in, &st) != 0 ? errno : EINVAL;
        ::close(in);
        return fail(code);
    }
    Writer writer(target);
    if (!writer.open())
    {
        const int code = errno;
        ::close(in);
        return fail(code);
    }
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !writer.write(buffer, size_t(n))))
        {
            const int code = errno;
            ::close(in);
            writer.discard();
            return fail(code);
        }
        if (n == 0)
            break;
    }
    ::close(in);
    return writer.commit((st.st_mode | extraModeBits) & 07777, ExactMode, error);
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

int CAtomicFile::removeTemporaries(const std::string& folder, const std::string& target)
{
    const std::string prefix = "." + target + kTemporaryMarker;
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    std::vector<std::string> names;
    CFolderListing listing(dirFd);
    if (!listing.isOpen())
    {
        ::close(dirFd);
        return 0;
    }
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
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A file whose writer is alive is locked: it is that writer's, not a leftover.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dirFd);
    return removed;
}
