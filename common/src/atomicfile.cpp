#include "atomicfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

bool CAtomicFile::replace(const std::string& path, const void* data, size_t size, mode_t mode, ModeRule rule,
                          int* error)
{
    auto fail = [error](int code)
    {
        if (error)
            *error = code;
        errno = code;
        return false;
    };
    const std::string name = baseNameOf(path);
    if (path.empty() || name.empty())
        return fail(EINVAL);
    const std::string folder = folderOf(path);

    mode_t fileMode = mode & 07777;
    if (rule == KeepExistingMode)
    {
        struct stat existing;
        if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            fileMode = existing.st_mode & 07777;
    }

    std::string pattern = folder + "/." + name + kTemporaryMarker + "XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // mkostemp creates the file 0600, so nobody else can open it while it fills.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(errno);

    bool ok =
        writeAll(fd, static_cast<const char*>(data), size) && ::fchmod(fd, fileMode) == 0 && ::fsync(fd) == 0;
    int code = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temp.data(), path.c_str()) != 0)
    {
        ok = false;
        code = errno;
    }
    if (!ok)
    {
        ::unlink(temp.data());
        return fail(code);
    }
    // The new file is in place; a folder that cannot be flushed means the
    // rename may not survive a crash, which the caller must hear about.
    if (!syncFolder(folder))
        return fail(errno);
    if (error)
        *error = 0;
    return true;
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

int CAtomicFile::removeTemporaries(const std::string& folder)
{
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir)
    {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return 0;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir))
    {
        if (isTemporaryName(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& name : names)
    {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
    }
    ::close(dirFd);
    return removed;
}
