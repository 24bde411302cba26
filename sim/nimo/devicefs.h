// The channel devices: a FUSE file system of files "cvnnimo-d0ccb0", "cvnnimo-d0ccb1", …
// that behave as the host-interface driver's character devices.
#pragma once

#include "controller.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct fuse;
struct fuse_pollhandle;

namespace nimo
{

class CDeviceFs
{
public:
    CDeviceFs(CController& controller, int count, std::string mountpoint);
    ~CDeviceFs();

    bool mount(std::string& error);
    int run();   // serves until stop()
    void stop(); // from another thread: ends the loop and unmounts
    // Wakes pollers of delayed replies that have become due; returns the wait until the next,
    // -1 when none is waiting.
    int tick();
    // Called (from any thread, with no lock of the caller's held) when tick() has new work:
    // a delayed reply was queued or one behind another became the first.
    void setWake(std::function<void()> wake) { m_wake = std::move(wake); }

    // File system operations (called through the FUSE glue).
    int open(int index);
    void release(int index);
    int write(int index, const char* buf, size_t size);
    int read(int index, char* buf, size_t size);
    int poll(int index, fuse_pollhandle* ph, unsigned* revents);
    int count() const { return int(m_devices.size()); }
    static int indexOf(const char* path, int count);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending
    {
        Bytes wire;
        Clock::time_point due;
        bool notified = false;
    };
    struct Device
    {
        std::mutex m;
        bool open = false;
        bool broken = false;
        std::deque<Pending> queue;
        fuse_pollhandle* ph = nullptr;
        ChannelSession session;
    };
    void notify(Device& d);
    std::function<void()> m_wake;

    CController& m_ctrl;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::string m_mountpoint;
    fuse* m_fuse = nullptr;
    std::mutex m_mountMutex;
    bool m_mounted = false;
};

} // namespace nimo
