#include "ZOMI.Cmd.GetOEM.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "DebugPrintImpl.h"

namespace ZOMI {
namespace CMD {

GetOEM::GetOEM(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 0, false)
{
}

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

bool download(VESK::Channel *channel, const char *name, const char *localPath)
{
    ZOMI::CMD::GetOEM command(channel);
    command.SetRetry(false);
    uint32_t offset = 0;
    FILE *file = nullptr;
    // Nothing half-written may stay behind for an installer to pick up.
    auto discard = [&]() {
        if (file) {
            std::fclose(file);
            file = nullptr;
            ::unlink(localPath);
        }
    };
    for (;;) {
        const uint8_t *chunk = nullptr;
        uint32_t length = 0;
        if (!command.GetFileChunk(name ? name : "", offset, &chunk, &length)) {
            ReportFailure("Nimo::GetFileFromRepo", command);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            if (!command.GetFileChunk("", 0, &ignored, &ignoredLength))
                DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Reseting the file transfer request failed\n");
            discard();
            return true;
        }
        if (!file) {
            file = std::fopen(localPath, "wb");
            if (!file) {
                DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't create %s (%d)\n", localPath, errno);
                const uint8_t *ignored;
                uint32_t ignoredLength;
                command.GetFileChunk("", 0, &ignored, &ignoredLength);
                return true;
            }
        }
        if (length && std::fwrite(chunk, 1, length, file) != length) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't write %s (%d)\n", localPath, errno);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            command.GetFileChunk("", 0, &ignored, &ignoredLength);
            discard();
            return true;
        }
        offset += length;
        if (length != ZOMI::CMD::GetOEM::ChunkSize)
            break;
    }
    bool failed = std::fflush(file) != 0;
    failed = std::fclose(file) != 0 || failed;
    file = nullptr;
    if (failed) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't write %s (%d)\n", localPath, errno);
        ::unlink(localPath);
        return true;
    }
    return false;
}

} // namespace

bool GetFileFromRepo(VESK::Channel *channel, const char *name, const char *localPath)
{
    if (!localPath || !*localPath)
        return true;
    return detail::withChannel(channel, [&](VESK::Channel *ch) { return download(ch, name, localPath); });
}

} // namespace Nimo
