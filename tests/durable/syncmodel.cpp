/*
 * Defines C library file calls in this process, passes each on to the real function and notes when
 * names were made, files opened for writing and data flushed. Events get rising numbers from one
 * counter, and a single mutex guards the shared state. A test calls start, runs the code under
 * test, calls stop, and then asks lostAtCut, which compares those numbers to tell what a power cut
 * would keep. Data times are kept by inode and name times by absolute path, so a file's data and
 * its name are judged separately.
 */
#include "syncmodel.h"

#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

using Inode = std::pair<dev_t, ino_t>;

struct Model
{
    std::recursive_mutex mutex;
    bool recording = false;
    // Goes up by one for each recorded event, so the first event has time 1 and 0 can stand for
    // "never".
    uint64_t clock = 0;
    uint64_t lastSyncAll = 0;
    // Holds the latest time only: opening a file for writing again after a flush makes that flush
    // too old to count.
    std::map<Inode, uint64_t> openedForWrite;
    // Holds folders as well as files, since an fsync of a folder handle is what keeps the names in
    // it.
    std::map<Inode, uint64_t> flushed;
    std::map<std::string, uint64_t> nameMade;
};

// The model is built on first use, so a call that arrives before this file's other statics are set
// up still finds it.
Model& model()
{
    static Model* m = new Model; // never destroyed: calls may come during exit
    return *m;
}

thread_local bool t_inside = false;

// RTLD_NEXT looks past this object for the next definition of the name; a plain call would come
// straight back into the wrapper.
template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Joins text without resolving "..", "." or links: "a/b" in /tmp gives "/tmp/a/b". The result is a
// key in nameMade, so a query must spell the path the same way.
std::string absolute(int dirFd, const char* path)
{
    if (!path)
        return std::string();
    if (path[0] == '/')
        return path;
    if (dirFd != AT_FDCWD)
    {
        // A name at a folder handle (the atomic writer, the owned folders):
        // the folder's path is what the handle was opened as.
        char folder[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
        const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder - 1);
        if (n <= 0)
            return path;
        // readlink writes no ending zero, so the length has to come from n.
        return std::string(folder, size_t(n)) + "/" + path;
    }
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

bool inodeOf(int fd, Inode& inode)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    inode = Inode(st.st_dev, st.st_ino);
    return true;
}

// Uses lstat, so a symbolic link is taken as itself and not as its target.
bool inodeOf(const std::string& path, Inode& inode)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    inode = Inode(st.st_dev, st.st_ino);
    return true;
}

// Runs what records one event, unless the model is off or the call came
// from the model itself.
template <typename F> void record(F&& what)
{
    if (t_inside)
        return;
    Model& m = model();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    if (!m.recording)
        return;
    t_inside = true;
    // The clock moves before the event is stored, so two events never share a time. One open may
    // still set both a name and a write time with the same number.
    ++m.clock;
    what(m);
    t_inside = false;
}

void nameMade(const std::string& path)
{
    record([&](Model& m) { m.nameMade[path] = m.clock; });
}

// Takes the result of an open that has already run. The caller must find existed beforehand,
// because afterwards a file just created would look like an old one.
void opened(int fd, int flags, const std::string& path, bool existed)
{
    if (fd < 0)
        return;
    record(
        [&](Model& m)
        {
            if ((flags & O_CREAT) && !existed)
                m.nameMade[path] = m.clock;
            Inode inode;
            // The access mode is a field and not a single bit, so it is masked out first;
            // write-only and read-write both count.
            if ((flags & O_ACCMODE) != O_RDONLY && inodeOf(fd, inode))
                m.openedForWrite[inode] = m.clock;
        });
}

void flushedFd(int fd)
{
    record(
        [&](Model& m)
        {
            Inode inode;
            if (inodeOf(fd, inode))
                m.flushed[inode] = m.clock;
        });
}

bool exists(int dirFd, const char* path)
{
    struct stat st;
    return ::fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// "/a/b" gives "/a", and "/a" gives "/", so climbing from an absolute path ends at the root.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

namespace syncmodel
{

// Times from an earlier run are dropped together with the clock, as they could not be compared
// with the new ones.
void start()
{
    Model& m = model();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    m.openedForWrite.clear();
    m.flushed.clear();
    m.nameMade.clear();
    m.lastSyncAll = 0;
    m.clock = 0;
    m.recording = true;
}

void stop()
{
    Model& m = model();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    m.recording = false;
}

bool made(const std::string& path)
{
    Model& m = model();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    return m.nameMade.count(path) != 0;
}

// Asks about the present file system and the recorded times, so call it while the files are still
// in place. Recording may already be stopped.
std::string lostAtCut(const std::string& path, const std::string& root)
{
    Model& m = model();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    Inode inode;
    if (!inodeOf(path, inode))
        return "no such file";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    {
        const auto w = m.openedForWrite.find(inode);
        const uint64_t written = w == m.openedForWrite.end() ? 0 : w->second;
        const auto f = m.flushed.find(inode);
        const uint64_t flushed = std::max(f == m.flushed.end() ? 0 : f->second, m.lastSyncAll);
        // Opened for writing at 3 and flushed at 5 is kept; opened again at 7 it is lost, as 5 <
        // 7. A regular file with no flush on record is lost even if no opening for writing was
        // seen.
        if (flushed == 0 || flushed < written)
            return "its data was never flushed";
    }
    // Climbs from the path towards root and stops before root itself. With root "/s", "/s/a/b" is
    // checked in folder "/s/a", then "/s/a" in "/s".
    for (std::string name = path; name.size() > root.size() && name.compare(0, root.size(), root) == 0;
         name = folderOf(name))
    {
        const auto n = m.nameMade.find(name);
        // A name that was not recorded is passed over, but the climb goes on, since a folder above
        // it may have been made here.
        if (n == m.nameMade.end())
            continue;
        Inode folder;
        if (!inodeOf(folderOf(name), folder))
            return "no folder";
        const auto f = m.flushed.find(folder);
        const uint64_t flushed = std::max(f == m.flushed.end() ? 0 : f->second, m.lastSyncAll);
        // A name made at 4 needs a flush of its folder, or of everything, after 4. Without one
        // flushed is 0, which is below any recorded time.
        if (flushed < n->second)
            return "the name " + name + " was never flushed through its folder";
    }
    return std::string();
}

} // namespace syncmodel

// The calls, on their way to the C library.
extern "C"
{

    // C linkage gives this the same symbol as the library's function, which lets it take that
    // call's place.
    int open(const char* path, int flags, ...)
    {
        mode_t mode = 0;
        if (flags & (O_CREAT | O_TMPFILE))
        {
            va_list ap;
            va_start(ap, flags);
            mode = static_cast<mode_t>(va_arg(ap, int));
            va_end(ap);
        }
        // Must come before the real call, which may create the file.
        const bool existed = exists(AT_FDCWD, path);
        const int fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
        opened(fd, flags, absolute(AT_FDCWD, path), existed);
        return fd;
    }

    // A symbol of its own in the C library, used by callers built for large files, so it needs its
    // own wrapper.
    int open64(const char* path, int flags, ...)
    {
        mode_t mode = 0;
        if (flags & (O_CREAT | O_TMPFILE))
        {
            va_list ap;
            va_start(ap, flags);
            mode = static_cast<mode_t>(va_arg(ap, int));
            va_end(ap);
        }
        const bool existed = exists(AT_FDCWD, path);
        const int fd = real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
        opened(fd, flags, absolute(AT_FDCWD, path), existed);
        return fd;
    }

    int openat(int dirFd, const char* path, int flags, ...)
    {
        mode_t mode = 0;
        if (flags & (O_CREAT | O_TMPFILE))
        {
            va_list ap;
            va_start(ap, flags);
            mode = static_cast<mode_t>(va_arg(ap, int));
            va_end(ap);
        }
        const bool existed = exists(dirFd, path);
        const int fd = real<int (*)(int, const char*, int, ...)>("openat")(dirFd, path, flags, mode);
        opened(fd, flags, absolute(dirFd, path), existed);
        return fd;
    }

    int openat64(int dirFd, const char* path, int flags, ...)
    {
        mode_t mode = 0;
        if (flags & (O_CREAT | O_TMPFILE))
        {
            va_list ap;
            va_start(ap, flags);
            mode = static_cast<mode_t>(va_arg(ap, int));
            va_end(ap);
        }
        const bool existed = exists(dirFd, path);
        const int fd = real<int (*)(int, const char*, int, ...)>("openat64")(dirFd, path, flags, mode);
        opened(fd, flags, absolute(dirFd, path), existed);
        return fd;
    }

    // Only the new name gets a time. The inode stays the same, so a temporary file flushed before
    // the rename still counts as flushed, and just its folder has to be flushed afterwards.
    int rename(const char* from, const char* to)
    {
        const int rc = real<int (*)(const char*, const char*)>("rename")(from, to);
        if (rc == 0)
            nameMade(absolute(AT_FDCWD, to));
        return rc;
    }

    int renameat(int fromFd, const char* from, int toFd, const char* to)
    {
        const int rc = real<int (*)(int, const char*, int, const char*)>("renameat")(fromFd, from, toFd, to);
        if (rc == 0)
            nameMade(absolute(toFd, to));
        return rc;
    }

    int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags)
    {
        const int rc = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
            fromFd, from, toFd, to, flags);
        if (rc == 0)
            nameMade(absolute(toFd, to));
        return rc;
    }

    int link(const char* from, const char* to)
    {
        const int rc = real<int (*)(const char*, const char*)>("link")(from, to);
        if (rc == 0)
            nameMade(absolute(AT_FDCWD, to));
        return rc;
    }

    int linkat(int fromFd, const char* from, int toFd, const char* to, int flags)
    {
        const int rc =
            real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromFd, from, toFd, to, flags);
        if (rc == 0)
            nameMade(absolute(toFd, to));
        return rc;
    }

    // A new folder is itself a name in its parent, which lostAtCut checks on its way up.
    int mkdir(const char* path, mode_t mode)
    {
        const int rc = real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
        if (rc == 0)
            nameMade(absolute(AT_FDCWD, path));
        return rc;
    }

    int fsync(int fd)
    {
        const int rc = real<int (*)(int)>("fsync")(fd);
        // Recorded only after success, so a failed flush leaves the earlier time standing.
        if (rc == 0)
            flushedFd(fd);
        return rc;
    }

    int fdatasync(int fd)
    {
        const int rc = real<int (*)(int)>("fdatasync")(fd);
        if (rc == 0)
            flushedFd(fd);
        return rc;
    }

    int syncfs(int fd)
    {
        const int rc = real<int (*)(int)>("syncfs")(fd);
        // Counts as a flush of every file and folder up to this event, whichever file system fd is
        // on.
        if (rc == 0)
            record([](Model& m) { m.lastSyncAll = m.clock; });
        return rc;
    }

    void sync(void)
    {
        real<void (*)(void)>("sync")();
        // sync returns nothing to test, so it is recorded each time.
        record([](Model& m) { m.lastSyncAll = m.clock; });
    }

} // extern "C"
