// Controller commands (ZOMI) and the controller's BLOB store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VeskAPI.h"

namespace ZOMI {

// Base of every controller command: sequence number, time-out, one
// reset-and-retry, and the command status at offset 8 of the reply.
class COMMAND {
public:
    virtual ~COMMAND() = default;

    bool ExecuteCommand(VESK::Channel *channel, int timeoutMs);
    bool ExecuteCommand(int timeoutMs = 0) { return ExecuteCommand(m_channel, timeoutMs); }
    virtual void CheckResponseForError();

    VESK::Channel *GetChannel() const { return m_channel; }
    uint32_t GetTransactionStatus() const { return m_transactionStatus; }
    uint32_t GetCommandStatus() const { return m_commandStatus; }
    void SetTransactionStatus(uint32_t status) { m_transactionStatus = status; }
    void SetRetry(bool retry) { m_retry = retry; }
    VESK::PACKET *Request() { return m_request; }
    VESK::PACKET *Response() { return m_response; }
    const VESK::PACKET *Response() const { return m_response; }
    uint32_t GetResponseLength() const { return m_responseLength; }
    // Bytes of the reply as received (header length, after decryption).
    uint32_t GetReceivedLength() const;

protected:
    COMMAND(VESK::Channel *channel, uint8_t *request, uint16_t requestLength, uint16_t command, uint8_t *response,
            uint32_t responseLength, uint32_t defaultTimeoutMs, bool retry);
    // Clears the payload, restores the header; call before filling a request.
    void Prepare();

    VESK::Channel *m_channel;
    uint32_t m_responseLength;
    VESK::PACKET *m_request;
    VESK::PACKET *m_response;
    uint32_t m_transactionStatus = 84;
    uint32_t m_commandStatus = 0;
    uint32_t m_defaultTimeout;
    bool m_checkResponse = true;
    bool m_retry;
    uint16_t m_requestLength;
    uint16_t m_command;
};

namespace CMD {

class BLOB : public COMMAND {
public:
    static constexpr uint16_t Command = 0x011C;
    static constexpr uint16_t RequestLength = 4016;
    static constexpr uint32_t ResponseLength = 4096;
    static constexpr uint32_t MaxChunk = 3820;
    static constexpr uint32_t MaxObject = 33554432;

    enum SubCommand : uint32_t {
        Create_ = 1,
        Write_ = 2,
        GetInfo_ = 3,
        Read_ = 4,
        Delete_ = 5,
        Finalize_ = 6,
        Redfish_ = 7
    };

#pragma pack(push, 1)
    struct ID {
        char Namespace[16];
        char Key[32];
        void Init(const char *ns, const char *key);
    };
    struct HEADER {
        uint8_t Version;
        uint8_t Reserved[3];
        char ContentType[64];
        char ContentEncoding[32];
        char ETag[64];
        char Creator[64];
        char Other[140];
        void SetDefault();
    };
#pragma pack(pop)
    static_assert(sizeof(ID) == 48, "BLOB ID is 48 bytes");
    static_assert(sizeof(HEADER) == 368, "BLOB header is 368 bytes");

    explicit BLOB(VESK::Channel *channel);

    bool Create(const char *ns, const char *key, const HEADER *header, const char *ifNoneMatch);
    bool Delete(const char *ns, const char *key, const char *ifMatch);
    bool GetInfo(const char *ns, const char *key, HEADER *header, unsigned long *length);
    bool Read(const char *ns, const char *key, unsigned long offset, void *buffer, unsigned long length,
              unsigned long *bytesRead, const char *ifMatch);
    bool Read(const char *ns, const char *key, std::vector<uint8_t> &data, HEADER *header, const char *ifMatch);
    bool Read(const char *ns, const char *key, std::string &data, HEADER *header, const char *ifMatch);
    [[nodiscard]] bool Write(const char *ns, const char *key, unsigned long offset, const void *data,
                             unsigned long length, const char *ifMatch, const char *newETag);
    [[nodiscard]] bool Write(const char *ns, const char *key, const void *data, unsigned long length,
                             const char *ifMatch, const char *newETag);
    [[nodiscard]] bool Finalize(const char *ns, const char *key, const char *ifMatch);
    // Sub-command 7: the request inline (location 0) or in a request BLOB.
    bool Redfish(const ID &response, const void *inlineRequest, uint32_t inlineLength, const ID *requestBlob);

private:
    bool begin(uint32_t sub, const char *ns, const char *key);
    template <class Bytes>
    bool readWhole(const char *ns, const char *key, Bytes &data, HEADER *header, const char *ifMatch);
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

class LegacyBLOB : public COMMAND {
public:
    static constexpr uint16_t Command = 0x0108;
    static constexpr uint16_t RequestLength = 80;
    static constexpr uint32_t ResponseLength = 4096;
    explicit LegacyBLOB(VESK::Channel *channel);
    // One list request from startIndex; the status is read by the caller.
    bool List(const char *ns, uint32_t startIndex);

private:
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

} // namespace CMD
} // namespace ZOMI

namespace Nimo {

// Reports a failed command at level 2 under the operation's name.
void ReportFailure(const char *name, const ZOMI::COMMAND &command);

namespace detail {

// Runs fn on the caller's channel, or, for a null channel, with the channel
// module initialised around it on a channel of purpose 0 of its own.
template <class Fn> auto withChannel(VESK::Channel *channel, Fn fn) -> decltype(fn(channel))
{
    if (channel)
        return fn(channel);
    VeskInitialize(nullptr);
    decltype(fn(channel)) result;
    {
        VESK::Channel own(0);
        result = fn(&own);
        own.Close();
    }
    VeskTerminate();
    return result;
}

} // namespace detail

namespace BLOB {

constexpr int RESULT_OK = 0;
constexpr int RESULT_MISSING = 2;
constexpr int RESULT_TRANSPORT = 65535;

int GetRetCode(const ZOMI::COMMAND &command);
// 31 random letters 'A' to 'Z' and a NUL, from a cryptographic source.
bool GetRandomName(char name[32]);

[[nodiscard]] int Create(VESK::Channel *channel, const char *ns, const char *key, const ZOMI::CMD::BLOB::HEADER *header,
                         const char *ifNoneMatch);
[[nodiscard]] int Write(VESK::Channel *channel, const char *ns, const char *key, const void *data, unsigned long length,
                        const char *ifMatch, const char *newETag);
int Read(VESK::Channel *channel, const char *ns, const char *key, std::vector<uint8_t> &data,
         ZOMI::CMD::BLOB::HEADER *header, const char *ifMatch);
int Read(VESK::Channel *channel, const char *ns, const char *key, std::string &data, ZOMI::CMD::BLOB::HEADER *header,
         const char *ifMatch);
int GetInfo(VESK::Channel *channel, const char *ns, const char *key, ZOMI::CMD::BLOB::HEADER *header,
            unsigned long *length);
int Delete(VESK::Channel *channel, const char *ns, const char *key, const char *ifMatch);
[[nodiscard]] int Finalize(VESK::Channel *channel, const char *ns, const char *key, const char *ifMatch);
int List(VESK::Channel *channel, const char *ns, std::vector<std::string> &names);
// One Redfish request (HTTP/1.1 text) and its whole reply, read straight into
// the text the caller parses (a large reply is held once).
int Redfish(VESK::Channel *channel, const void *request, std::size_t requestLength, std::string &reply);
int Redfish(VESK::Channel *channel, const void *request, std::size_t requestLength, std::vector<uint8_t> &reply);

} // namespace BLOB
} // namespace Nimo
