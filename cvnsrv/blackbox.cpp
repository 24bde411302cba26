/*
 * Builds fixed-size request packets for the controller's blackbox service, exchanges them over one
 * shared channel and unpacks the replies. A public operation checks its arguments, fills a Request
 * at fixed byte offsets, runs it through ExecuteBlackboxRequest and returns a word of the reply, a
 * fixed code or CVNSRV_E_FAIL. InitializeBlackboxLibrary must come first, unless an exchange hook
 * is set, and each call to it needs a matching TerminateBlackboxLibrary. The channel and the hook
 * are shared by all callers under s_mutex, which is held for a whole exchange, so requests go out
 * one at a time.
 */
#include "blackbox.h"

#include "DebugPrintImpl.h"
#include "VeskAPI.h"
#include "RetCode.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Open InitializeBlackboxLibrary calls; the step from 0 to 1 opens the channel and the step back
// to 0 closes it.
std::atomic<int> s_initCount{0};
HCHANNEL s_channel = nullptr;
// Set once VeskInitialize has been called, so that VeskTerminate is called exactly when there is
// something to balance.
bool s_moduleInitialized = false;
// Recursive because a hook runs with the lock held and may itself call back into these functions.
std::recursive_mutex s_mutex;
std::atomic<uint16_t> s_sequence{0};
// When set, it takes the place of the channel for each exchange.
blackbox_detail::ExchangeHook s_hook;

void put32(uint8_t* p, size_t off, uint32_t v)
{
    // The packets are plain byte arrays, so memcpy avoids any assumption about alignment.
    std::memcpy(p + off, &v, 4); // little-endian host
}

uint32_t get32(const uint8_t* p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

int32_t getI32(const uint8_t* p, size_t off)
{
    int32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// Cuts the text to width - 1 characters and ends it with a NUL: a width of 32 keeps 31. The rest
// of the field keeps the zeros from InitializeBlackboxRequest.
void putText(uint8_t* p, size_t off, size_t width, const char* text)
{
    size_t n = std::strlen(text);
    if (n > width - 1)
        n = width - 1;
    std::memcpy(p + off, text, n);
    p[off + n] = 0;
}

// Bad arguments give the same code as a failed exchange, so only the log tells the two apart.
int invalid(const char* operation)
{
    DEBUG_PRINT(DBG_ERROR, "%s: Invalid parameter\n", operation);
    return CVNSRV_E_FAIL;
}

// One request with its reply buffer, both on the stack. Each object draws its own sequence number
// when it is built.
struct Request {
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];

    Request(uint32_t group, uint32_t op)
    {
        // Must come before the fields are written, because it clears the whole packet.
        InitializeBlackboxRequest(request);
        put32(request, 8, group);
        put32(request, 12, op);
        // Reply fields that the exchange does not fill then read as 0 instead of as leftover stack
        // bytes.
        std::memset(reply, 0, sizeof reply);
    }
    // True means only that a reply arrived; whether the operation worked is in result().
    bool run() { return ExecuteBlackboxRequest(request, reply); }
    int result() const { return getI32(reply, 8); }
};

// Feeder operation with only a handle and a reply result.
int simpleFeederOp(const char* name, uint32_t op, uint32_t handle)
{
    DEBUG_PRINT(DBG_TRACE, "%s: handle %u\n", name, handle);
    if (!handle)
        return invalid(name);
    Request r(BLACKBOX_GROUP_FEEDER, op);
    put32(r.request, 16, handle);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "%s: result %d\n", name, result);
    return result;
}

int describe(const char* name, uint32_t what, uint32_t handle, uint32_t size, const void* descriptors)
{
    DEBUG_PRINT(DBG_TRACE, "%s: handle %u, size %u\n", name, handle, size);
    // The size is in bytes and must be a whole number of descriptors, from one up to
    // BLACKBOX_MAX_DESCRIPTORS. This also bounds the copy into the request below.
    if (!handle || !descriptors || size < BLACKBOX_DESCRIPTOR_SIZE || size % BLACKBOX_DESCRIPTOR_SIZE ||
        size > BLACKBOX_DESCRIPTOR_SIZE * BLACKBOX_MAX_DESCRIPTORS)
        return invalid(name);
    Request r(BLACKBOX_GROUP_FEEDER, BBOP_DESCRIBE);
    put32(r.request, 16, handle);
    put32(r.request, 20, what);
    put32(r.request, 24, size);
    std::memcpy(r.request + 28, descriptors, size);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "%s: result %d\n", name, result);
    return result;
}

int logData(const char* name, uint32_t op, uint32_t handle, int instance, int field, const void* data, uint32_t size)
{
    DEBUG_PRINT(DBG_TRACE, "%s: handle %u, size %u\n", name, handle, size);
    // Null data is accepted when size is 0; the request then carries the handle, instance and
    // field without data. The size limit bounds the copy to offset 32.
    if (!handle || instance < 0 || field < 0 || size > BLACKBOX_MAX_DATA || (size && !data))
        return invalid(name);
    Request r(BLACKBOX_GROUP_FEEDER, op);
    put32(r.request, 16, handle);
    put32(r.request, 20, size);
    put32(r.request, 24, static_cast<uint32_t>(instance));
    put32(r.request, 28, static_cast<uint32_t>(field));
    if (size)
        std::memcpy(r.request + 32, data, size);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "%s: result %d\n", name, result);
    return result;
}

// Directory operations that only need a reply to arrive.
int dirHandleOp(const char* name, uint32_t op, int handle)
{
    DEBUG_PRINT(DBG_TRACE, "%s: handle %d\n", name, handle);
    Request r(BLACKBOX_GROUP_FILE, op);
    // Directory operations carry their handle at offset 80, whereas file operations carry it at
    // 20.
    put32(r.request, 80, static_cast<uint32_t>(handle));
    return r.run() ? 0 : CVNSRV_E_FAIL;
}

void putDirName(uint8_t* request, const char* name)
{
    putText(request, 16, 64, name);
    // Offset 55 is 16 + 39, so a name of 50 characters ends after its 39th whatever putText left
    // behind it.
    request[55] = 0; // the controller's field holds at most 39 characters
}

} // namespace

namespace blackbox_detail {
// A hook set before InitializeBlackboxLibrary also keeps the channel from being opened. An empty
// hook puts exchanges back on the channel.
void SetExchangeHook(ExchangeHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    s_hook = std::move(hook);
}
// The counter is raised before use, so the next request carries value + 1; 0xFFFF makes it 0.
void SetSequenceCounter(uint16_t value)
{
    s_sequence = value;
}
int InitCount()
{
    return s_initCount;
}
} // namespace blackbox_detail

// Only the call that raises the count from 0 opens anything. The count stays raised even when this
// returns false, so a failed call must be balanced by TerminateBlackboxLibrary too.
bool InitializeBlackboxLibrary()
{
    int count = ++s_initCount;
    if (count == 1) {
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        if (!s_hook) {
            // The channel module is ours to initialise: nobody else may have.
            VeskInitialize(nullptr);
            // Set before VeskCreate, so the module is still terminated later if creating the
            // channel fails.
            s_moduleInitialized = true;
            int status = VeskCreate(&s_channel);
            if (status) {
                s_channel = nullptr;
                DEBUG_PRINT(DBG_ERROR, "InitBlackboxLibrary: VeskCreate failed (%d)\n", status);
            } else {
                DEBUG_PRINT(DBG_DETAIL, "InitBlackboxLibrary: Created channel\n");
            }
        }
    } else {
        DEBUG_PRINT(DBG_DETAIL, "InitBlackboxLibrary: Init count = %d\n", count);
    }
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    // Later callers get the outcome of the first attempt; a failed creation is not tried again
    // until the count has gone back to 0.
    return s_hook || s_channel;
}

void TerminateBlackboxLibrary()
{
    int count = --s_initCount;
    if (count < 0) {
        // Undoes the surplus decrement, so that the next InitializeBlackboxLibrary still sees the
        // count go to 1 and opens the channel.
        ++s_initCount;
        DEBUG_PRINT(DBG_ERROR, "TerminateBlackboxLibrary: Negative init count!\n");
        return;
    }
    if (count == 0) {
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        // The channel has to be closed before the module it belongs to is terminated below.
        if (s_channel) {
            VeskClose(s_channel);
            s_channel = nullptr;
            DEBUG_PRINT(DBG_DETAIL, "TerminateBlackboxLibrary: Channel closed\n");
        }
        if (s_moduleInitialized) {
            s_moduleInitialized = false;
            VeskTerminate();
        }
    }
}

void InitializeBlackboxRequest(uint8_t* request)
{
    if (!request)
        return;
    std::memset(request, 0, BLACKBOX_REQUEST_SIZE);
    VESKHDR header;
    // The header always states the full fixed size, however little of the packet an operation
    // fills.
    header.PacketLength = static_cast<uint16_t>(BLACKBOX_REQUEST_SIZE);
    header.SequenceNumber = ++s_sequence; // wraps from 0xFFFF to 0
    header.Command = 0;
    header.Service = BLACKBOX_SERVICE;
    header.Flags = 0;
    std::memcpy(request, &header, sizeof header);
}

// Returns true when a reply was received, without looking at the result code inside it. There is
// at most one retry, and only when the channel says it needs a reset; any other failure is
// returned at once.
bool ExecuteBlackboxRequest(const uint8_t* request, uint8_t* reply)
{
    if (!request || !reply)
        return false;
    // Held over the exchange, the reset and the retry, so no other thread can use or close the
    // channel in between.
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (s_hook)
        return s_hook(request, reply);
    if (!s_channel)
        return false;
    auto req = reinterpret_cast<const VESK::PACKET*>(request);
    auto rsp = reinterpret_cast<VESK::PACKET*>(reply);
    int status = VeskPacketExchange(s_channel, req, rsp, static_cast<int>(BLACKBOX_REPLY_SIZE));
    if (status == 0)
        return true;
    if (VeskNeedsReset(s_channel) == 1) {
        DEBUG_PRINT(DBG_DETAIL, "ExecuteBlackboxRequest: Attempting to reset channel\n");
        int reset = VeskReset(s_channel);
        if (reset) {
            DEBUG_PRINT(DBG_ERROR, "ExecuteBlackboxRequest: VeskReset failed (%d)\n", reset);
            return false;
        }
        // Sends the same bytes again, including the original sequence number.
        status = VeskPacketExchange(s_channel, req, rsp, static_cast<int>(BLACKBOX_REPLY_SIZE));
        if (status == 0) {
            DEBUG_PRINT(DBG_DETAIL, "ExecuteBlackboxRequest: VeskPacketExchange worked after reset\n");
            return true;
        }
        DEBUG_PRINT(DBG_ERROR, "ExecuteBlackboxRequest: VeskPacketExchange failed again (%d)\n", status);
        return false;
    }
    DEBUG_PRINT(DBG_ERROR, "ExecuteBlackboxRequest: VeskPacketExchange failed (%d)\n", status);
    return false;
}

int AllocateBlackboxClass(const char* name)
{
    DEBUG_PRINT(DBG_TRACE, "AllocateBlackboxClass: %s\n", name ? name : "(null)");
    if (!name)
        return invalid("AllocateBlackboxClass");
    Request r(BLACKBOX_GROUP_FEEDER, BBOP_ALLOCATE_CLASS);
    // The class name starts at offset 20, not at 16 as in registerFeeder, and is cut to 31
    // characters.
    putText(r.request, 20, 32, name);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "AllocateBlackboxClass: result %d\n", result);
    return result;
}

// Shared by both kinds of feeder once they have checked their arguments. If a reply arrives,
// *handle is written even when the result is an error, so callers must go by the return value;
// without a reply *handle is left alone.
static int registerFeeder(const char* op, const char* name, uint32_t classNumber, uint32_t flags, uint32_t recordSize,
                          uint32_t count, uint32_t* handle)
{
    Request r(BLACKBOX_GROUP_FEEDER, BBOP_REGISTER);
    putText(r.request, 16, 32, name);
    put32(r.request, 48, classNumber);
    put32(r.request, 52, flags);
    put32(r.request, 56, recordSize);
    put32(r.request, 60, count);
    if (!r.run())
        return CVNSRV_E_FAIL;
    *handle = get32(r.reply, 12);
    int result = r.result();
    DEBUG_PRINT(DBG_TRACE, "%s: result %d, handle %u\n", op, result, *handle);
    return result;
}

int RegisterBlackboxFeeder(const char* name, uint32_t classNumber, uint32_t flags, uint32_t recordSize,
                           uint32_t* handle)
{
    DEBUG_PRINT(DBG_TRACE, "RegisterBlackboxFeeder: %s class %u flags 0x%X size %u\n", name ? name : "(null)",
                classNumber, flags, recordSize);
    // The array flag is refused here and required by RegisterBlackboxArrayFeeder, so the flags
    // cannot disagree with the function used. Class numbers run from 1 to 255.
    if (!name || classNumber < 1 || classNumber > 255 || recordSize < 1 || !handle || (flags & BLACKBOX_FLAG_ARRAY))
        return invalid("RegisterBlackboxFeeder");
    // A plain feeder has no element count, so 0 is sent in that field.
    return registerFeeder("RegisterBlackboxFeeder", name, classNumber, flags, recordSize, 0, handle);
}

int RegisterBlackboxArrayFeeder(const char* name, uint32_t classNumber, uint32_t flags, uint32_t recordSize,
                                uint32_t count, uint32_t* handle)
{
    DEBUG_PRINT(DBG_TRACE, "RegisterBlackboxArrayFeeder: %s class %u flags 0x%X size %u count %u\n",
                name ? name : "(null)", classNumber, flags, recordSize, count);
    if (!name || classNumber < 1 || classNumber > 255 || recordSize < 1 || count < 1 || !handle ||
        !(flags & BLACKBOX_FLAG_ARRAY))
        return invalid("RegisterBlackboxArrayFeeder");
    return registerFeeder("RegisterBlackboxArrayFeeder", name, classNumber, flags, recordSize, count, handle);
}

int UnregisterBlackboxFeeder(uint32_t handle)
{
    return simpleFeederOp("UnregisterBlackboxFeeder", BBOP_UNREGISTER, handle);
}

int SetBlackboxFeederCode(uint32_t handle, uint32_t code)
{
    DEBUG_PRINT(DBG_TRACE, "SetBlackboxFeederCode: handle %u code %u\n", handle, code);
    // The code is sent as a 32-bit word but has to fit in one byte.
    if (!handle || code >= 256)
        return invalid("SetBlackboxFeederCode");
    Request r(BLACKBOX_GROUP_FEEDER, BBOP_SET_CODE);
    put32(r.request, 16, handle);
    put32(r.request, 20, 2);
    put32(r.request, 28, code);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "SetBlackboxFeederCode: result %d\n", result);
    return result;
}

int DescribeBlackboxClass(uint32_t handle, uint32_t size, const void* descriptors)
{
    return describe("DescribeBlackboxClass", BBDESC_CLASS, handle, size, descriptors);
}

int DescribeBlackboxCode(uint32_t handle, uint32_t size, const void* descriptors)
{
    return describe("DescribeBlackboxCode", BBDESC_CODE, handle, size, descriptors);
}

int DescribeBlackboxField(uint32_t handle, uint32_t size, const void* descriptors)
{
    return describe("DescribeBlackboxField", BBDESC_FIELD, handle, size, descriptors);
}

int SetBlackboxFilter(uint32_t handle, uint32_t type, int count, const uint32_t* values)
{
    DEBUG_PRINT(DBG_TRACE, "SetBlackboxFilter: handle %u type %u count %d\n", handle, type, count);
    // A count of 0 is valid and needs no values. The upper limit keeps the copy inside the
    // request.
    if (!handle || count < 0 || count > BLACKBOX_MAX_FILTER_VALUES || (count > 0 && !values))
        return invalid("SetBlackboxFilter");
    Request r(BLACKBOX_GROUP_FEEDER, BBOP_SET_FILTER);
    put32(r.request, 16, handle);
    put32(r.request, 20, type);
    put32(r.request, 24, static_cast<uint32_t>(count));
    if (count)
        std::memcpy(r.request + 28, values, static_cast<size_t>(count) * 4);
    int result = r.run() ? r.result() : CVNSRV_E_FAIL;
    DEBUG_PRINT(DBG_TRACE, "SetBlackboxFilter: result %d\n", result);
    return result;
}

int LogBlackboxText(uint32_t handle, const char* text)
{
    if (!text)
        return invalid("LogBlackboxText");
    // The NUL is logged with the text, so "abc" is sent as 4 bytes and the longest text is
    // BLACKBOX_MAX_DATA - 1 characters.
    size_t size = std::strlen(text) + 1;
    if (size > BLACKBOX_MAX_DATA)
        return invalid("LogBlackboxText");
    return logData("LogBlackboxText", BBOP_LOG_DATA, handle, 0, 0, text, static_cast<uint32_t>(size));
}

int LogBlackboxData(uint32_t handle, const void* data, uint32_t size)
{
    // Instance and field are sent as 0 by the operations that have no use for them.
    return logData("LogBlackboxData", BBOP_LOG_DATA, handle, 0, 0, data, size);
}

int LogBlackboxDataArray(uint32_t handle, const void* data, uint32_t size)
{
    return logData("LogBlackboxDataArray", BBOP_LOG_ARRAY, handle, 0, 0, data, size);
}

int LogBlackboxDataInstance(uint32_t handle, int instance, const void* data, uint32_t size)
{
    return logData("LogBlackboxDataInstance", BBOP_LOG_INSTANCE, handle, instance, 0, data, size);
}

int LogBlackboxDataField(uint32_t handle, int instance, int field, const void* data, uint32_t size)
{
    return logData("LogBlackboxDataField", BBOP_LOG_FIELD, handle, instance, field, data, size);
}

int LogBlackboxDataStatic(uint32_t handle, const void* data, uint32_t size)
{
    return logData("LogBlackboxDataStatic", BBOP_LOG_STATIC, handle, 0, 0, data, size);
}

// Returns the file handle from the reply, or CVNSRV_E_FAIL for any nonzero result, so the
// controller's own code is not passed on. The name is cut to 31 characters and the mode to 7.
int OpenBlackboxFile(const char* name, const char* mode)
{
    DEBUG_PRINT(DBG_TRACE, "OpenBlackboxFile: %s %s\n", name ? name : "(null)", mode ? mode : "(null)");
    if (!name || !mode)
        return invalid("OpenBlackboxFile");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_OPEN);
    putText(r.request, 24, 32, name);
    putText(r.request, 60, 8, mode);
    if (!r.run() || r.result() != 0)
        return CVNSRV_E_FAIL;
    return getI32(r.reply, 20);
}

int CloseBlackboxFile(int handle)
{
    DEBUG_PRINT(DBG_TRACE, "CloseBlackboxFile: %d\n", handle);
    Request r(BLACKBOX_GROUP_FILE, BBFOP_CLOSE);
    put32(r.request, 20, static_cast<uint32_t>(handle));
    return r.run() ? r.result() : CVNSRV_E_FAIL;
}

// Returns the number of bytes copied to buffer or a negative error. One call moves at most
// BLACKBOX_MAX_FILE_IO bytes, so a caller wanting more must loop on the returned count.
int ReadBlackboxFile(int handle, void* buffer, int length)
{
    DEBUG_PRINT(DBG_TRACE, "ReadBlackboxFile: %d %d\n", handle, length);
    if (!buffer || length < 0)
        return invalid("ReadBlackboxFile");
    if (length > static_cast<int>(BLACKBOX_MAX_FILE_IO))
        length = static_cast<int>(BLACKBOX_MAX_FILE_IO);
    Request r(BLACKBOX_GROUP_FILE, BBFOP_READ);
    put32(r.request, 20, static_cast<uint32_t>(handle));
    put32(r.request, 68, static_cast<uint32_t>(length));
    if (!r.run())
        return CVNSRV_E_FAIL;
    int delivered = getI32(r.reply, 16);
    // A negative count is the controller's error and is returned as it stands; it must not reach
    // the copy, where it would become a huge size.
    if (delivered < 0)
        return delivered;
    if (delivered > length)
        delivered = length; // never more than asked for (and than the reply holds)
    std::memcpy(buffer, r.reply + 80, static_cast<size_t>(delivered));
    return delivered;
}

int WriteBlackboxFile(int handle, const void* buffer, int length)
{
    DEBUG_PRINT(DBG_TRACE, "WriteBlackboxFile: %d %d\n", handle, length);
    if (!buffer || length < 0)
        return invalid("WriteBlackboxFile");
    // A longer buffer is written only in part; the caller continues from the returned count.
    if (length > static_cast<int>(BLACKBOX_MAX_FILE_IO))
        length = static_cast<int>(BLACKBOX_MAX_FILE_IO);
    Request r(BLACKBOX_GROUP_FILE, BBFOP_WRITE);
    put32(r.request, 20, static_cast<uint32_t>(handle));
    put32(r.request, 68, static_cast<uint32_t>(length));
    std::memcpy(r.request + 80, buffer, static_cast<size_t>(length));
    // The value comes from the count field at offset 16, not from the result word at 8.
    return r.run() ? getI32(r.reply, 16) : CVNSRV_E_FAIL;
}

long SeekBlackboxFile(int handle, int offset, int origin)
{
    DEBUG_PRINT(DBG_TRACE, "SeekBlackboxFile: %d %d %d\n", handle, offset, origin);
    if (origin < 0 || origin >= 3)
        return invalid("SeekBlackboxFile");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_SEEK);
    put32(r.request, 20, static_cast<uint32_t>(handle));
    // A negative offset travels as its two's complement bits: -4 is sent as 0xFFFFFFFC.
    put32(r.request, 72, static_cast<uint32_t>(offset));
    put32(r.request, 76, static_cast<uint32_t>(origin));
    return r.run() ? static_cast<long>(r.result()) : static_cast<long>(CVNSRV_E_FAIL);
}

int DeleteBlackboxFile(const char* name)
{
    if (!name)
        return invalid("DeleteBlackboxFile");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_DELETE);
    putText(r.request, 24, 32, name);
    return r.run() ? r.result() : CVNSRV_E_FAIL;
}

long GetBlackboxFileSize(const char* name)
{
    if (!name)
        return invalid("GetBlackboxFileSize");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_FILESIZE);
    putText(r.request, 24, 32, name);
    // The result is checked first, so that a failed lookup is not returned as a size.
    if (!r.run() || r.result() != 0)
        return CVNSRV_E_FAIL;
    return static_cast<long>(get32(r.reply, 68));
}

int OpenBlackboxDir(const char* name)
{
    if (!name)
        return invalid("OpenBlackboxDir");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_OPENDIR);
    putDirName(r.request, name);
    // The handle is read from offset 80, the same offset at which the read, rewind and close
    // requests send it back.
    return r.run() ? getI32(r.reply, 80) : CVNSRV_E_FAIL;
}

// The entry buffer must have room for 72 bytes. It is overwritten whenever a reply arrives, even
// at the end of the directory, so its contents count only when the return value is not
// BLACKBOX_END_OF_DIR or an error.
int ReadBlackboxDir(int handle, uint8_t* entry)
{
    if (!entry)
        return invalid("ReadBlackboxDir");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_READDIR);
    put32(r.request, 80, static_cast<uint32_t>(handle));
    if (!r.run())
        return CVNSRV_E_FAIL;
    std::memcpy(entry, r.reply + 88, 72);
    // A zero word at offset 84 marks the end and takes precedence over the result code.
    if (get32(r.reply, 84) == 0)
        return BLACKBOX_END_OF_DIR;
    return r.result();
}

int RewindBlackboxDir(int handle)
{
    return dirHandleOp("RewindBlackboxDir", BBFOP_REWINDDIR, handle);
}

int CloseBlackboxDir(int handle)
{
    return dirHandleOp("CloseBlackboxDir", BBFOP_CLOSEDIR, handle);
}

int ChangeBlackboxDir(const char* name)
{
    if (!name)
        return invalid("ChangeBlackboxDir");
    Request r(BLACKBOX_GROUP_FILE, BBFOP_CHDIR);
    putDirName(r.request, name);
    // Any reply counts as success here; the result word is not consulted.
    return r.run() ? 0 : CVNSRV_E_FAIL;
}
