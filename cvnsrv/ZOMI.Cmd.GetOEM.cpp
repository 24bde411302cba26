#include "ZOMI.Cmd.GetOEM.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DebugPrintImpl.h"
#include "atomicfile.h"

namespace ZOMI {
namespace CMD {

GetOEM::GetOEM(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 0, false)
{}

bool GetOEM::GetFileChunk(const char *name, uint32_t offset, const uint8_t **chunk, uint32_t *length)
{
    *chunk = nullptr;
    *length = 0;
    Prepare();
    uint32_t sub = 7;
    std::memcpy(m_req + 8, &sub, 4);
    std::memcpy(m_req + 16, &offset, 4);
    if (name)
        std::strncpy(reinterpret_cast<char *>(m_req + 24), name, 127);
    if (!ExecuteCommand(0))
        return false;
    uint32_t received = GetReceivedLength();
    uint32_t n = received >= 28 ? 0 : 0xFFFFFFFFu;
    if (received >= 28)
        std::memcpy(&n, m_resp + 24, 4);
    if (n > ChunkSize || received < 40 || n > received - 40) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Chunk of %u bytes exceeds the reply (%u)\n", n, received);
        m_transactionStatus = 71;
        return false;
    }
    *chunk = m_resp + 40;
    *length = n;
    return true;
}

} // namespace CMD
} // namespace ZOMI

namespace Nimo {

namespace {

// The process's file-creation mask, read without changing it.
mode_t currentUmask()
{
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return static_cast<mode_t>(mask);
    }
    return 022;
}

// The download goes to a temporary file beside the target and is renamed over it
// only when complete (CAtomicFile's writer), so that a failed or killed download
// never leaves part of a component where an installer looks for it, and an older
// file stays whole until the new one is there.
// The file ends at the first chunk shorter than a whole one, and never after maxBytes: a file that
// keeps growing on the controller, or a controller that never ends it, fails the download.
bool download(VESK::Channel *channel, const char *name, const char *localPath, uint64_t maxBytes)
{
    ZOMI::CMD::GetOEM command(channel);
    command.SetRetry(false);
    const uint64_t limit = maxBytes == 0 || maxBytes > Nimo::RepoOffsetLimit ? Nimo::RepoOffsetLimit : maxBytes;
    uint64_t offset = 0;
    CAtomicFile::Writer file(localPath);
    for (;;) {
        const uint8_t *chunk = nullptr;
        uint32_t length = 0;
        if (!command.GetFileChunk(name ? name : "", static_cast<uint32_t>(offset), &chunk, &length)) {
            ReportFailure("Nimo::GetFileFromRepo", command);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            if (!command.GetFileChunk("", 0, &ignored, &ignoredLength))
                DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Reseting the file transfer request failed\n");
            return true;
        }
        if (!file.isOpen() && !file.open()) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't create %s (%d)\n", localPath, errno);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            command.GetFileChunk("", 0, &ignored, &ignoredLength);
            return true;
        }
        if (length > limit - offset) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: %s is longer than %llu bytes\n", name ? name : "",
                        static_cast<unsigned long long>(limit));
            const uint8_t *ignored;
            uint32_t ignoredLength;
            command.GetFileChunk("", 0, &ignored, &ignoredLength);
            return true;
        }
        if (length && !file.write(chunk, length)) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't write %s (%d)\n", localPath, errno);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            command.GetFileChunk("", 0, &ignored, &ignoredLength);
            return true;
        }
        offset += length;
        if (length != ZOMI::CMD::GetOEM::ChunkSize)
            break;
    }
    // The mode a plain create would have given the component.
    if (!file.commit(0666 & ~currentUmask())) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't write %s (%d)\n", localPath, errno);
        return true;
    }
    return false;
}

} // namespace

bool GetFileFromRepo(VESK::Channel *channel, const char *name, const char *localPath, uint64_t maxBytes)
{
    if (!localPath || !*localPath)
        return true;
    return detail::withChannel(channel, [&](VESK::Channel *ch) { return download(ch, name, localPath, maxBytes); });
}

} // namespace Nimo
