// Driver layer of the host channel: the controller's host-interface devices.
#pragma once

#include <cstdint>

typedef struct _VREXCI_HANDLE *VREXCI_HANDLE;

// Driver statuses.
enum {
    CI_SUCCESS = 0,
    CI_NO_DEVICE = 1,
    CI_OUT_OF_MEMORY = 3,
    CI_NO_CHANNEL = 12,
    CI_BUSY = 20,
    CI_TIMEOUT = 21,
    CI_ACCESS_DENIED = 24,
    CI_CHANNEL_BROKEN = 25,
    CI_NOT_IMPLEMENTED = 31,
    CI_IO_ERROR = 38,
    CI_INVALID = 39,
};

struct VREXCI_TIMEOUT {
    uint32_t Milliseconds;
};

int VrexCiInitialize(void *reserved);
void VrexCiTerminate();
int VrexCiCreate(void *reserved, VREXCI_HANDLE *handle, uint64_t sendDepth, uint64_t sendSize, uint64_t recvDepth,
                 uint64_t recvSize, uint32_t priority);
int VrexCiOpen(void *reserved, VREXCI_HANDLE *handle);
int VrexCiClose(VREXCI_HANDLE handle);
uint32_t VrexCiSend(VREXCI_HANDLE handle, const void *packet, uint32_t length, int *status);
uint32_t VrexCiRecv(VREXCI_HANDLE handle, void *buffer, uint32_t bufferLength, int *status,
                    const VREXCI_TIMEOUT *timeout);
// The channel number of an open handle, or VREXCI_NO_CHANNEL.
constexpr int VREXCI_NO_CHANNEL = -1;
int VrexCiGetChannelNumber(VREXCI_HANDLE handle, int *status);

namespace vrexci {
// Test seam: the device-name template (a printf format with one %d); null
// restores the host's. Takes effect at the next first VrexCiInitialize.
void SetDeviceNameTemplate(const char *templ);
// Test seam: opens a device in place of open(2) (null restores open(2)).
typedef int (*OpenHook)(const char *path, int flags);
void SetOpenHook(OpenHook hook);
// Test seam: the device's writes, reads and readiness wait in place of
// write(2), read(2) and poll(2), for a controller in the same process; no
// real waits then (null restores the system calls).
struct IoHooks {
    long (*write)(int fd, const void *data, unsigned long length);
    long (*read)(int fd, void *buffer, unsigned long length);
    int (*poll)(int fd, int timeoutMs); // >0 readable, 0 timed out, <0 failed
};
void SetIoHooks(const IoHooks *hooks);
int GetDeviceCount();
bool DriverHasPoll();
} // namespace vrexci
