// Presents the controller's channels as files in a FUSE file system, one per device. FUSE
// callbacks find the CDeviceFs through the private data and pass on the device index, which open
// stores in the file handle. A write hands one packet to the controller, whose reply is queued
// with a due time; a read takes one due reply, and poll and tick tell waiting readers when one is
// there. mount has to succeed before run, which serves requests until stop. Callbacks run on
// several threads, so each device's state is guarded by its own mutex. The version macro must
// stand before fuse.h, which picks its interface by it.
#define FUSE_USE_VERSION 35
#include "devicefs.h"

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace nimo
{

// Includes the leading slash that FUSE puts on paths; fsReaddir skips it, since directory entries
// are bare names.
static const char* kPrefix = "/cvnnimo-d0ccb";

static CDeviceFs* self()
{
    // The pointer is the one mount() gives to fuse_new. The context exists only during a FUSE
    // callback, so this must not be called from elsewhere.
    return static_cast<CDeviceFs*>(fuse_get_context()->private_data);
}

// Returns the number after the prefix, or -1 for a path that is not a device. "0" and "12" are
// accepted if below count; an empty number, "07" and "7a" are not, so each device has exactly one
// name.
int CDeviceFs::indexOf(const char* path, int count)
{
    size_t n = std::strlen(kPrefix);
    if (std::strncmp(path, kPrefix, n) != 0)
        return -1;
    const char* num = path + n;
    if (!*num || (num[0] == '0' && num[1]))
        return -1;
    int v = 0;
    for (const char* p = num; *p; ++p)
    {
        // Checking v before the multiplication keeps it small: 100 may still grow to 1009, and any
        // further digit is then refused, so a long number cannot overflow.
        if (*p < '0' || *p > '9' || v > 100)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v < count ? v : -1;
}

static void* fsInit(struct fuse_conn_info*, struct fuse_config* cfg)
{
    // Direct I/O bypasses the page cache, so reads and writes arrive here as the program made
    // them, which a packet device needs. The zero timeouts keep the kernel from caching names and
    // attributes.
    cfg->direct_io = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // The value returned from init replaces the private data, so the pointer must be passed on or
    // self() would break.
    return fuse_get_context()->private_data;
}

static int fsGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0)
    {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (CDeviceFs::indexOf(path, self()->count()) < 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

static int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                     enum fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (int i = 0; i < self()->count(); ++i)
        fill(buf, (std::string(kPrefix + 1) + std::to_string(i)).c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

static int fsOpen(const char* path, struct fuse_file_info* fi)
{
    int i = CDeviceFs::indexOf(path, self()->count());
    if (i < 0)
        return -ENOENT;
    int rc = self()->open(i);
    if (rc)
        return rc;
    // Later calls find the device by this number and do not look at the path again.
    fi->fh = uint64_t(i);
    fi->direct_io = 1;
    fi->nonseekable = 1;
    return 0;
}

static int fsRelease(const char*, struct fuse_file_info* fi)
{
    self()->release(int(fi->fh));
    return 0;
}

static int fsRead(const char*, char* buf, size_t size, off_t, struct fuse_file_info* fi)
{
    return self()->read(int(fi->fh), buf, size);
}

static int fsWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi)
{
    return self()->write(int(fi->fh), buf, size);
}

static int fsPoll(const char*, struct fuse_file_info* fi, struct fuse_pollhandle* ph, unsigned* reventsp)
{
    return self()->poll(int(fi->fh), ph, reventsp);
}

static int fsTruncate(const char*, off_t, struct fuse_file_info*)
{
    // Reports success without doing anything, so that a program that opens the device with
    // truncation is not turned away.
    return 0;
}

CDeviceFs::CDeviceFs(CController& controller, int count, std::string mountpoint)
    : m_ctrl(controller), m_mountpoint(std::move(mountpoint))
{
    // Each Device holds a mutex, which cannot be moved, so the vector stores pointers to them.
    for (int i = 0; i < count; ++i)
        m_devices.push_back(std::make_unique<Device>());
}

CDeviceFs::~CDeviceFs()
{
    // Has to come before fuse_destroy, because stop() still uses m_fuse. It does nothing if the
    // mount is already gone.
    stop();
    if (m_fuse)
        fuse_destroy(m_fuse);
    for (auto& d : m_devices)
        if (d->ph)
            fuse_pollhandle_destroy(d->ph);
}

bool CDeviceFs::mount(std::string& error)
{
    static struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.open = fsOpen;
    ops.release = fsRelease;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.poll = fsPoll;
    ops.truncate = fsTruncate;
    // The first entry is the program name that option parsing expects. allow_other lets processes
    // of other users reach the devices.
    const char* argv[] = {"nimo-sim", "-o", "fsname=nimo-sim,subtype=nimo,allow_other"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    m_fuse = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!m_fuse)
    {
        error = "fuse_new failed";
        return false;
    }
    if (fuse_mount(m_fuse, m_mountpoint.c_str()) != 0)
    {
        error = "cannot mount the channel devices at " + m_mountpoint;
        fuse_destroy(m_fuse);
        // Reset so that the destructor does not destroy the same handle again. m_mounted is still
        // false here, so stop() does nothing either.
        m_fuse = nullptr;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mountMutex);
    m_mounted = true;
    return true;
}

int CDeviceFs::run()
{
    struct fuse_loop_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.clone_fd = 0;
    // Limits the idle threads that are kept, not the number working at once.
    cfg.max_idle_threads = 10;
    return fuse_loop_mt(m_fuse, &cfg);
}

void CDeviceFs::stop()
{
    std::lock_guard<std::mutex> lock(m_mountMutex);
    if (!m_mounted)
        return;
    // Cleared under the lock, so a second call, from the destructor or another thread, returns
    // early and does not unmount twice.
    m_mounted = false;
    // Unmounting ends the connection, which wakes the loop's blocked reads.
    fuse_exit(m_fuse);
    fuse_unmount(m_fuse);
}

int CDeviceFs::open(int index)
{
    Device& d = *m_devices[size_t(index)];
    std::lock_guard<std::mutex> lock(d.m);
    // O_EXCL means nothing to a character device on Linux; the driver refuses a second holder.
    if (d.open)
        return -EBUSY;
    d.open = true;
    // Each holder starts afresh: neither a broken channel nor unread replies of the previous one
    // carry over.
    d.broken = false;
    d.queue.clear();
    d.session.clear();
    m_ctrl.deviceOpened(index);
    return 0;
}

void CDeviceFs::release(int index)
{
    Device& d = *m_devices[size_t(index)];
    std::lock_guard<std::mutex> lock(d.m);
    d.open = false;
    d.broken = false;
    d.queue.clear();
    if (d.ph)
    {
        fuse_pollhandle_destroy(d.ph);
        d.ph = nullptr;
    }
    // The session is still intact here so that the controller can be told which one ended; the
    // next open clears it.
    m_ctrl.deviceClosed(index, d.session);
}

// The caller must hold d.m, since poll and release may destroy the handle. The handle is kept
// after the notification, until a later poll replaces it or the device is released.
void CDeviceFs::notify(Device& d)
{
    if (d.ph)
        fuse_notify_poll(d.ph);
}

// Returns the full size or a negative errno. A packet that breaks the channel still counts as
// written; the error shows up in the next read or write.
int CDeviceFs::write(int index, const char* buf, size_t size)
{
    Device& d = *m_devices[size_t(index)];
    std::unique_lock<std::mutex> lock(d.m);
    if (d.broken)
        return -EIO;
    if (size < kHeaderSize || size > kMaxPacket)
        return -EINVAL;
    Outcome o = m_ctrl.handleWrite(index, d.session, Bytes(buf, buf + size));
    if (o.held)
    {
        // The writer's write does not return while faults.json "HoldReplies" is set: the writer
        // cannot go on by a timeout of its own, only a kill ends its wait.
        lock.unlock();
        // The device's mutex is released during the wait, so reads, polls and a release of the
        // same device still work. The faults are looked at about every 20 milliseconds.
        while (m_ctrl.holdingReplies())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
    if (o.busy)
        return -EBUSY;
    if (o.breakChannel)
    {
        // From here reads and writes give EIO until the device is released and opened again. The
        // notification wakes a reader that is asleep in poll.
        d.broken = true;
        d.queue.clear();
        notify(d);
        return int(size);
    }
    if (o.reply)
    {
        Pending p;
        p.wire = std::move(o.wire);
        // With a delay of 0 the reply is due at once and announced here. With 250 it becomes
        // readable a quarter of a second later, and m_wake prompts a new look at the queues so
        // that tick() can announce it then.
        p.due = Clock::now() + std::chrono::milliseconds(o.delayMs);
        p.notified = o.delayMs <= 0;
        d.queue.push_back(std::move(p));
        if (o.delayMs <= 0)
            notify(d);
        else if (m_wake)
            m_wake();
    }
    return int(size);
}

int CDeviceFs::read(int index, char* buf, size_t size)
{
    Device& d = *m_devices[size_t(index)];
    std::lock_guard<std::mutex> lock(d.m);
    if (d.broken)
        return -EIO;
    // Only the front of the queue counts, which keeps replies in order: a reply without delay
    // behind one due in 500 ms has to wait for it. Nothing due gives EAGAIN and does not block.
    if (d.queue.empty() || d.queue.front().due > Clock::now())
        return -EAGAIN;
    // One read takes one whole packet; what does not fit the reader's buffer is lost.
    Pending p = std::move(d.queue.front());
    d.queue.pop_front();
    // tick() looks only at the front, so a delayed reply that has just moved there needs a new
    // wait time.
    if (!d.queue.empty() && !d.queue.front().notified && m_wake)
        m_wake();
    size_t n = std::min(size, p.wire.size());
    std::memcpy(buf, p.wire.data(), n);
    return int(n);
}

int CDeviceFs::poll(int index, fuse_pollhandle* ph, unsigned* revents)
{
    Device& d = *m_devices[size_t(index)];
    std::lock_guard<std::mutex> lock(d.m);
    // The handle belongs to this class once it is passed in, so the one it replaces is destroyed.
    // It is null when the kernel wants only the current state.
    if (ph)
    {
        if (d.ph)
            fuse_pollhandle_destroy(d.ph);
        d.ph = ph;
    }
    unsigned ev = POLLOUT | POLLWRNORM;
    // POLLIN is set as well, so that a reader waiting only for input wakes up and meets the EIO.
    if (d.broken)
        ev |= POLLERR | POLLIN;
    else if (!d.queue.empty() && d.queue.front().due <= Clock::now())
        ev |= POLLIN | POLLRDNORM;
    *revents = ev;
    return 0;
}

// Announces front replies that have become due and returns the milliseconds until the next one, or
// -1 if none is pending. The caller should call again after that time, or sooner when m_wake is
// called.
int CDeviceFs::tick()
{
    auto now = Clock::now();
    int wait = -1;
    for (auto& dp : m_devices)
    {
        Device& d = *dp;
        std::lock_guard<std::mutex> lock(d.m);
        if (d.queue.empty())
            continue;
        Pending& p = d.queue.front();
        if (p.notified)
            continue;
        if (p.due <= now)
        {
            p.notified = true;
            notify(d);
        }
        else
        {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
            // Keeps the shortest wait over all devices: 30 ms on one and 12 on another give 12.
            // The conversion rounds down, so 0.4 ms would become 0 and make the caller spin; the
            // lower limit of 1 prevents that.
            wait = std::max(1, wait < 0 ? int(ms) : std::min<int>(wait, int(ms)));
        }
    }
    return wait;
}

} // namespace nimo
