// The controller's component repository: file download in 2048-byte chunks.
#pragma once

#include <cstdint>

#include "ZOMI.Cmd.BLOB.h"

namespace ZOMI {
namespace CMD {

class GetOEM : public COMMAND {
public:
    static constexpr uint16_t Command = 0x0129;
    static constexpr uint16_t RequestLength = 152;
    static constexpr uint32_t ResponseLength = 2088;
    static constexpr uint32_t ChunkSize = 2048;
    explicit GetOEM(VESK::Channel *channel);
    // One chunk request; on success chunk/length point into the reply.
    bool GetFileChunk(const char *name, uint32_t offset, const uint8_t **chunk, uint32_t *length);

private:
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

} // namespace CMD
} // namespace ZOMI

namespace Nimo {
// The request's file offset is 32 bits: no download goes past it.
constexpr uint64_t RepoOffsetLimit = UINT32_MAX;
// True means the download failed (the partial file is removed); false that
// the file was written completely. maxBytes: the most the file may hold; a
// controller that sends more fails the download (0: up to RepoOffsetLimit).
bool GetFileFromRepo(VESK::Channel *channel, const char *name, const char *localPath, uint64_t maxBytes = 0);
} // namespace Nimo
