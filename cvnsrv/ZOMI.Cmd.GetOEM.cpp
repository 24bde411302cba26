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

// The download goes to a temporary file beside the target (named as
// CAtomicFile names its temporaries, so that its clean-up of a folder finds a
// killed download's part too) and is renamed over it only when complete, so that a failed or killed download never
// leaves part of a component where an installer looks for it, and an older file stays whole until the new one is there.
class PartialFile {
public:
    explicit PartialFile(const char *target) : m_target(target) {}
    ~PartialFile() { Discard(); }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    bool Open()
    {
        const std::string::size_type slash = m_target.rfind('/');
        m_folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_target.substr(0, slash));
        const std::string base = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
        std::string temp =
            (slash == std::string::npos ? std::string() : m_target.substr(0, slash + 1)) + "." + base + ".tmpXXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back(0);
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_temp = name.data();
        return true;
    }

    bool Write(const uint8_t *data, uint32_t length)
    {
        while (length > 0) {
            ssize_t n = ::write(m_fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<uint32_t>(n);
        }
        return true;
    }

    // Durable under the target's name: the mode a plain create would give, the
    // data on disk, the rename, then the folder entry on disk.
    bool Commit()
    {
        bool ok = ::fchmod(m_fd, 0666 & ~currentUmask()) == 0 && ::fsync(m_fd) == 0;
        ok = ::close(m_fd) == 0 && ok;
        m_fd = -1;
        if (!ok || ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
            int saved = errno;
            ::unlink(m_temp.c_str());
            m_temp.clear();
            errno = saved;
            return false;
        }
        m_temp.clear();
        int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir); // the file is complete either way
            ::close(dir);
        }
        return true;
    }

    void Discard()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_temp.empty()) {
            ::unlink(m_temp.c_str());
            m_temp.clear();
        }
    }

private:
    std::string m_target, m_folder, m_temp;
    int m_fd = -1;
};

bool download(VESK::Channel *channel, const char *name, const char *localPath)
{
    ZOMI::CMD::GetOEM command(channel);
    command.SetRetry(false);
    uint32_t offset = 0;
    PartialFile file(localPath);
    for (;;) {
        const uint8_t *chunk = nullptr;
        uint32_t length = 0;
        if (!command.GetFileChunk(name ? name : "", offset, &chunk, &length)) {
            ReportFailure("Nimo::GetFileFromRepo", command);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            if (!command.GetFileChunk("", 0, &ignored, &ignoredLength))
                DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Reseting the file transfer request failed\n");
            return true;
        }
        if (!file.IsOpen() && !file.Open()) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't create %s (%d)\n", localPath, errno);
            const uint8_t *ignored;
            uint32_t ignoredLength;
            command.GetFileChunk("", 0, &ignored, &ignoredLength);
            return true;
        }
        if (length && !file.Write(chunk, length)) {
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
    if (!file.Commit()) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::GetFileFromRepo: Can't write %s (%d)\n", localPath, errno);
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
