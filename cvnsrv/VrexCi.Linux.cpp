/*
 * Gives the program packet channels to the controller, each channel being one device node opened
 * for reading and writing. VrexCiInitialize counts the nodes, VrexCiCreate opens a free one and
 * returns a heap record as the handle, and the send, receive and close calls check that record's
 * signature before they use its descriptor. The init count, device count and poll answer are
 * shared by the whole process: VrexCiInitialize has to come before VrexCiCreate, and the last
 * VrexCiTerminate resets them, so they are learned anew. Hooks can stand in for the system calls.
 */
#include "VrexCi.Linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "CvnsrvConstants.h"
#include "DebugPrintImpl.h"
#include "HeapUtil.h"

namespace {

constexpr uint32_t kHandleSignature = 0x69435256; // "VRCi"

struct VrexCiHandle {
    uint32_t signature;
    uint64_t sendDepth, sendSize, recvDepth, recvSize;
    uint32_t priority;
    int fd;
    int channelNumber;
};

std::atomic<int> s_VrexCiInitCount{0};
// 0 means not scanned yet or none found. Both make VrexCiInitialize scan again, and VrexCiCreate
// too while the init count is above 0.
std::atomic<int> s_DeviceCount{0};
std::mutex s_ScanMutex;
// Whether the driver has poll: -1 not known yet, else 0 or 1. Learned by the
// first opening; two openings at once (a channel opened beside another) may
// both look, and the first answer stays.
std::atomic<int> s_DriverHasPoll{-1};
std::mutex s_TemplateMutex;
std::string s_DeviceNameTemplate = cvnsrv::constants::kDeviceNameTemplate;
vrexci::OpenHook s_OpenHook = nullptr;
// Kept as a pointer, not copied, so the table must live as long as it is set. Neither hook is
// locked or atomic: set them before other threads use channels.
const vrexci::IoHooks *s_IoHooks = nullptr;

int pollReadable(int fd, int timeoutMs)
{
    if (s_IoHooks)
        return s_IoHooks->poll(fd, timeoutMs);
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}

std::string deviceName(int index)
{
    // The lock keeps SetDeviceNameTemplate from replacing the string while it serves as the
    // format.
    std::lock_guard<std::mutex> lock(s_TemplateMutex);
    char name[4096];
    std::snprintf(name, sizeof(name), s_DeviceNameTemplate.c_str(), index);
    return name;
}

// Counts the devices up to the first gap.
void scanDevices()
{
    // Lock order is s_ScanMutex, then s_TemplateMutex inside deviceName(). Code that holds the
    // template lock must not scan.
    std::lock_guard<std::mutex> lock(s_ScanMutex);
    int count = 0;
    for (int i = 0; i < cvnsrv::constants::kMaxDevices; ++i) {
        struct stat st;
        // With nodes 0, 1 and 3 present the count is 2, and device 3 is not used.
        if (::stat(deviceName(i).c_str(), &st) != 0)
            break;
        ++count;
    }
    s_DeviceCount = count;
    if (count) {
        DEBUG_PRINT(DBG_INFO, "VrexCiInitialize: cvnnimo supports %d channels\n", count);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Seeds the rand() from which VrexCiCreate takes the first device to try.
        std::srand(static_cast<unsigned>(tv.tv_usec));
    }
}

VrexCiHandle *valid(VREXCI_HANDLE handle)
{
    VrexCiHandle *h = reinterpret_cast<VrexCiHandle *>(handle);
    return (h && h->signature == kHandleSignature) ? h : nullptr;
}

void sleepMs(unsigned ms)
{
    ::usleep(ms * 1000);
}

} // namespace

int VrexCiInitialize(void *)
{
    // The init count goes up even when no device is found. The failing call therefore still needs
    // its VrexCiTerminate, and VrexCiCreate may scan later.
    if (s_VrexCiInitCount.fetch_add(1) == 0 || s_DeviceCount == 0)
        scanDevices();
    if (s_DeviceCount == 0) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiInitialize: No cvnnimo devices found\n");
        return CI_NO_DEVICE;
    }
    return CI_SUCCESS;
}

void VrexCiTerminate()
{
    int count = s_VrexCiInitCount.fetch_sub(1) - 1;
    if (count < 0) {
        // An unpaired call puts the count back, so that the next VrexCiInitialize is again seen as
        // the first.
        s_VrexCiInitCount.fetch_add(1);
        DEBUG_PRINT(DBG_ERROR, "VrexCiTerminate: Negative init count!\n");
        return;
    }
    if (count == 0) {
        s_DeviceCount = 0;
        s_DriverHasPoll = -1;
        DEBUG_PRINT(DBG_DETAIL, "VrexCiTerminate\n");
    }
}

int VrexCiCreate(void *, VREXCI_HANDLE *handle, uint64_t sendDepth, uint64_t sendSize, uint64_t recvDepth,
                 uint64_t recvSize, uint32_t priority)
{
    DEBUG_PRINT(DBG_DETAIL, "VrexCiCreate: Send = %d/%d, Recv = %d/%d, Priority = %d\n", (int)sendDepth, (int)sendSize,
                (int)recvDepth, (int)recvSize, (int)priority);
    if (!handle)
        return CI_INVALID;
    *handle = nullptr;
    // The devices may have been absent when the module started (the
    // controller's driver was being reloaded): look again before giving up.
    if (s_DeviceCount == 0 && s_VrexCiInitCount.load() > 0)
        scanDevices();
    // One copy serves the whole search. VrexCiTerminate on another thread may zero s_DeviceCount,
    // and the remainder below would then divide by 0.
    const int deviceCount = s_DeviceCount;
    if (deviceCount == 0) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiCreate: No cvnnimo devices found\n");
        return CI_NO_DEVICE;
    }
    VrexCiHandle *h = static_cast<VrexCiHandle *>(std::calloc(1, sizeof(VrexCiHandle)));
    if (!h) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiCreate: Out of memory\n");
        return CI_OUT_OF_MEMORY;
    }
    h->sendDepth = sendDepth;
    h->sendSize = sendSize;
    h->recvDepth = recvDepth;
    h->recvSize = recvSize;
    h->priority = priority;
    // The 0 left by calloc would be a valid descriptor; -1 is not.
    h->fd = -1;

    // Scales rand() to a fraction below 1. With 8 devices and 1610612736 drawn, 0.75 * 8 gives 6,
    // and the loop tries 6, 7, 0, 1 and so on, each device once at most.
    int start = static_cast<int>(deviceCount * (std::rand() / 2147483648.0));
    if (start >= deviceCount)
        start = deviceCount - 1;
    int index = -1;
    for (int tried = 0; tried < deviceCount; ++tried) {
        int i = (start + tried) % deviceCount;
        std::string name = deviceName(i);
        int flags = O_RDWR | O_EXCL | O_CLOEXEC;
        int fd = s_OpenHook ? s_OpenHook(name.c_str(), flags) : ::open(name.c_str(), flags);
        if (fd >= 0) {
            h->fd = fd;
            index = i;
            break;
        }
        // Saved at once, as free() and printing may change errno. A busy device is passed over
        // silently and other errors with a warning, but a denied access ends the search without
        // trying the rest.
        int err = errno;
        if (err == EACCES) {
            std::free(h);
            DEBUG_PRINT(DBG_ERROR, "VrexCiCreate: Access denied to %s\n", name.c_str());
            return CI_ACCESS_DENIED;
        }
        if (err != EBUSY)
            DEBUG_PRINT(DBG_WARNING, "VrexCiCreate: Error %d while trying to open %s\n", err, name.c_str());
    }
    if (index < 0) {
        std::free(h);
        DEBUG_PRINT(DBG_ERROR, "VrexCiCreate: No channel available\n");
        return CI_NO_CHANNEL;
    }
    if (s_DriverHasPoll.load() < 0) {
        int unknown = -1;
        // A channel just opened is expected to have nothing to read, so a zero wait that returns 0
        // shows that the driver really polls. Linux reports a device without a poll method as
        // readable at once; that, like a failure, counts as no poll.
        const int ready = pollReadable(h->fd, 0);
        s_DriverHasPoll.compare_exchange_strong(unknown, ready == 0 ? 1 : 0);
        if (s_DriverHasPoll.load() == 1)
            DEBUG_PRINT(DBG_DETAIL, "VrexCiCreate: Will use poll() system call\n");
    }
    if (!s_IoHooks)
        sleepMs(1);
    h->channelNumber = index;
    // Set last: until here the zeroed signature makes valid() refuse the record.
    h->signature = kHandleSignature;
    *handle = reinterpret_cast<VREXCI_HANDLE>(h);
    DEBUG_PRINT(DBG_DETAIL, "VrexCiCreate: Channel = %d, Handle = %p\n", index, (void *)h);
    return CI_SUCCESS;
}

int VrexCiOpen(void *, VREXCI_HANDLE *handle)
{
    if (handle)
        *handle = nullptr;
    DEBUG_PRINT(DBG_ERROR, "VrexCiOpen: Not implemented\n");
    return CI_NOT_IMPLEMENTED;
}

int VrexCiClose(VREXCI_HANDLE handle)
{
    DEBUG_PRINT(DBG_DETAIL, "VrexCiClose: Handle = %p\n", (void *)handle);
    VrexCiHandle *h = valid(handle);
    if (!h) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiClose: Invalid handle\n");
        return CI_INVALID;
    }
    if (h->fd > 2) {
        DEBUG_PRINT(DBG_DETAIL, "VrexCiClose: Closing channel %d\n", h->channelNumber);
        ::close(h->fd);
        if (!s_IoHooks)
            sleepMs(1);
    }
    h->signature = 0;
    std::free(h);
    return CI_SUCCESS;
}

uint32_t VrexCiSend(VREXCI_HANDLE handle, const void *packet, uint32_t length, int *status)
{
    int dummy;
    if (!status)
        status = &dummy;
    VrexCiHandle *h = valid(handle);
    if (!h) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiSend: Invalid handle\n");
        *status = CI_INVALID;
        return 0;
    }
    if (!packet || length < 8 || length > 4096) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiSend: Invalid packet size\n");
        *status = CI_INVALID;
        return 0;
    }
    ssize_t n = s_IoHooks ? s_IoHooks->write(h->fd, packet, length) : ::write(h->fd, packet, length);
    if (n < 0) {
        *status = (errno == EBUSY) ? CI_BUSY : CI_IO_ERROR;
        return 0;
    }
    *status = CI_SUCCESS;
    // CI_SUCCESS goes with whatever count the write returned, so the caller has to compare it with
    // length.
    return static_cast<uint32_t>(n);
}

uint32_t VrexCiRecv(VREXCI_HANDLE handle, void *buffer, uint32_t bufferLength, int *status,
                    const VREXCI_TIMEOUT *timeout)
{
    int dummy;
    if (!status)
        status = &dummy;
    VrexCiHandle *h = valid(handle);
    if (!h || !buffer) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiRecv: Invalid handle\n");
        *status = CI_INVALID;
        return 0;
    }
    // No timeout means 0 ms: with poll in use, one look at the device without waiting.
    uint32_t ms = timeout ? timeout->Milliseconds : 0;
    int attempts = 1;
    if (s_DriverHasPoll.load() == 1) {
        int ready;
        // A signal restarts the wait. Other poll failures are reported as CI_TIMEOUT, just like a
        // wait that ran out.
        do {
            ready = pollReadable(h->fd, static_cast<int>(ms));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            *status = CI_TIMEOUT;
            return 0;
        }
    } else {
        // Without poll the timeout becomes a number of reads, and any waiting is left to the read
        // itself: 0 ms gives 1 attempt, 5000 ms gives 3.
        attempts = static_cast<int>(ms / 2000) + 1;
    }
    for (int i = 0; i < attempts; ++i) {
        ssize_t n = s_IoHooks ? s_IoHooks->read(h->fd, buffer, bufferLength) : ::read(h->fd, buffer, bufferLength);
        if (n >= 0) {
            *status = CI_SUCCESS;
            return static_cast<uint32_t>(n);
        }
        // No data yet, or a signal, uses up one attempt; other errors end the call. After a
        // successful poll there is a single attempt, so finding no data then also ends in
        // CI_TIMEOUT.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *status = CI_IO_ERROR;
            return 0;
        }
        *status = CI_TIMEOUT;
    }
    return 0;
}

int VrexCiGetChannelNumber(VREXCI_HANDLE handle, int *status)
{
    VrexCiHandle *h = valid(handle);
    if (!h) {
        DEBUG_PRINT(DBG_ERROR, "VrexCiGetChannelNumber: Invalid handle\n");
        if (status)
            *status = CI_INVALID;
        return VREXCI_NO_CHANNEL;
    }
    if (status)
        *status = CI_SUCCESS;
    DEBUG_PRINT(DBG_DETAIL, "VrexCiGetChannelNumber: Channel = %d\n", h->channelNumber);
    return h->channelNumber;
}

namespace vrexci {

void SetDeviceNameTemplate(const char *templ)
{
    std::lock_guard<std::mutex> lock(s_TemplateMutex);
    // The text is copied, so templ need not outlive the call.
    s_DeviceNameTemplate = templ ? templ : cvnsrv::constants::kDeviceNameTemplate;
}

void SetOpenHook(OpenHook hook)
{
    s_OpenHook = hook;
}

void SetIoHooks(const IoHooks *hooks)
{
    s_IoHooks = hooks;
}

int GetDeviceCount()
{
    return s_DeviceCount;
}

bool DriverHasPoll()
{
    return s_DriverHasPoll.load() == 1;
}

} // namespace vrexci
