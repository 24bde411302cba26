// Client of the controller's health log (KBX) over the host channel: feeder
// registration, code and field descriptions, record logging, and a small
// remote file and directory interface. Every operation is one 1008-byte
// request and one reply of at most 592 bytes on the client's own channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr size_t BLACKBOX_REQUEST_SIZE = 1008;
constexpr size_t BLACKBOX_REPLY_SIZE = 592;
constexpr size_t BLACKBOX_DESCRIPTOR_SIZE = 96;
constexpr size_t BLACKBOX_MAX_DESCRIPTORS = 10;
constexpr size_t BLACKBOX_MAX_DATA = 976;
constexpr size_t BLACKBOX_MAX_FILE_IO = 512;
constexpr int BLACKBOX_MAX_FILTER_VALUES = 245;
constexpr uint32_t BLACKBOX_FLAG_ARRAY = 0x08000000;
constexpr uint8_t BLACKBOX_SERVICE = 0x11;
constexpr uint32_t BLACKBOX_GROUP_FILE = 1;
constexpr uint32_t BLACKBOX_GROUP_FEEDER = 2;
constexpr int BLACKBOX_RESULT_INVALID_HANDLE = 5; // describe: the controller forgot the feeder

enum BLACKBOX_FEEDER_OP : uint32_t {
    BBOP_REGISTER = 1,
    BBOP_UNREGISTER = 2,
    BBOP_SET_CODE = 3,
    BBOP_DESCRIBE = 4,
    BBOP_SET_FILTER = 5,
    BBOP_LOG_DATA = 6,
    BBOP_LOG_ARRAY = 7,
    BBOP_LOG_FIELD = 8,
    BBOP_LOG_INSTANCE = 9,
    BBOP_LOG_STATIC = 11,
    BBOP_ALLOCATE_CLASS = 13,
};

enum BLACKBOX_FILE_OP : uint32_t {
    BBFOP_OPEN = 1,
    BBFOP_CLOSE = 2,
    BBFOP_READ = 3,
    BBFOP_WRITE = 4,
    BBFOP_SEEK = 5,
    BBFOP_DELETE = 6,
    BBFOP_OPENDIR = 7,
    BBFOP_READDIR = 8,
    BBFOP_CLOSEDIR = 9,
    BBFOP_CHDIR = 10,
    BBFOP_FILESIZE = 11,
    BBFOP_REWINDDIR = 12,
};

enum BLACKBOX_DESCRIBE_WHAT : uint32_t {
    BBDESC_CLASS = 1,
    BBDESC_CODE = 2,
    BBDESC_FIELD = 3,
};

// 96-byte descriptors; built by the feeder (the audit log), checked here only by size.
#pragma pack(push, 1)
struct BLACKBOX_CODE_DESCRIPTOR {
    uint8_t marker;      // 0x84
    uint8_t classNumber; // low byte
    uint8_t code;
    uint8_t reserved3;
    uint8_t severity; // low four bits
    uint8_t reserved5;
    uint8_t one; // 1
    uint8_t reserved7;
    char description[88]; // at most 87 characters and a NUL
};
struct BLACKBOX_FIELD_DESCRIPTOR {
    uint8_t marker; // code descriptor's marker | 0x0C
    uint8_t classNumber;
    uint8_t code;
    uint8_t fieldIndex;
    uint8_t severityAndType; // low four bits severity, high four bits type
    uint8_t size;
    uint8_t one;
    uint8_t reserved7;
    char name[88];
};
#pragma pack(pop)
static_assert(sizeof(BLACKBOX_CODE_DESCRIPTOR) == 96, "code descriptor is 96 bytes");
static_assert(sizeof(BLACKBOX_FIELD_DESCRIPTOR) == 96, "field descriptor is 96 bytes");

bool InitializeBlackboxLibrary();
void TerminateBlackboxLibrary();
void InitializeBlackboxRequest(uint8_t* request);
bool ExecuteBlackboxRequest(const uint8_t* request, uint8_t* reply);

int AllocateBlackboxClass(const char* name);
int RegisterBlackboxFeeder(const char* name, uint32_t classNumber, uint32_t flags, uint32_t recordSize,
                           uint32_t* handle);
int RegisterBlackboxArrayFeeder(const char* name, uint32_t classNumber, uint32_t flags, uint32_t recordSize,
                                uint32_t count, uint32_t* handle);
int UnregisterBlackboxFeeder(uint32_t handle);
int SetBlackboxFeederCode(uint32_t handle, uint32_t code);
int DescribeBlackboxClass(uint32_t handle, uint32_t size, const void* descriptors);
int DescribeBlackboxCode(uint32_t handle, uint32_t size, const void* descriptors);
int DescribeBlackboxField(uint32_t handle, uint32_t size, const void* descriptors);
int SetBlackboxFilter(uint32_t handle, uint32_t type, int count, const uint32_t* values);
int LogBlackboxText(uint32_t handle, const char* text);
int LogBlackboxData(uint32_t handle, const void* data, uint32_t size);
int LogBlackboxDataArray(uint32_t handle, const void* data, uint32_t size);
int LogBlackboxDataInstance(uint32_t handle, int instance, const void* data, uint32_t size);
int LogBlackboxDataField(uint32_t handle, int instance, int field, const void* data, uint32_t size);
int LogBlackboxDataStatic(uint32_t handle, const void* data, uint32_t size);

int OpenBlackboxFile(const char* name, const char* mode);
int CloseBlackboxFile(int handle);
int ReadBlackboxFile(int handle, void* buffer, int length);
[[nodiscard]] int WriteBlackboxFile(int handle, const void* buffer, int length);
long SeekBlackboxFile(int handle, int offset, int origin);
int DeleteBlackboxFile(const char* name);
long GetBlackboxFileSize(const char* name);
int OpenBlackboxDir(const char* name);
// BLACKBOX_END_OF_DIR once the listing has no more entries.
constexpr int BLACKBOX_END_OF_DIR = -3;
int ReadBlackboxDir(int handle, uint8_t* entry /* 72 bytes */);
int RewindBlackboxDir(int handle);
int CloseBlackboxDir(int handle);
int ChangeBlackboxDir(const char* name);

namespace blackbox_detail {
// Test seam: when set, requests go to this function instead of the channel
// (it fills the reply and says whether one arrived), and initialisation needs
// no channel.
using ExchangeHook = std::function<bool(const uint8_t* request, uint8_t* reply)>;
void SetExchangeHook(ExchangeHook hook);
void SetSequenceCounter(uint16_t value);
int InitCount();
} // namespace blackbox_detail
