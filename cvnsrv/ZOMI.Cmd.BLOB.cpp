/*
 * Stores, reads and lists named BLOBs on the controller and passes Redfish requests to it, by
 * filling packets at fixed offsets and exchanging them over a VESK channel. A command object
 * reuses one request and one response buffer: a method fills the request, ExecuteCommand sends it,
 * and the reply is then parsed in place. Two results are kept apart, a transaction status for
 * transport errors, bad arguments and malformed replies, and a command status sent by the
 * controller. The functions in Nimo::BLOB wrap these commands, log failures and fold both statuses
 * into one return code.
 */
#include "ZOMI.Cmd.BLOB.h"

#include <cstring>
#include <sys/random.h>

#include "DebugPrintImpl.h"
#include "Init.h"
#include "RNG.h"
#include "WireBytes.h"

namespace {

using cvnsrv::wire::rd32;
using cvnsrv::wire::wr16;
using cvnsrv::wire::wr32;

// Copies a text into a fixed field, cut to leave its terminator.
void putText(uint8_t *field, std::size_t width, const char *text)
{
    // Clears the whole field first, so a null text gives an empty field and the last byte stays 0.
    // A 64-byte field holds at most 63 characters.
    std::memset(field, 0, width);
    if (text)
        std::strncpy(reinterpret_cast<char *>(field), text, width - 1);
}
// Lets optional texts be printed with %s, which must not get a null pointer.
const char *show(const char *text)
{
    return text ? text : "";
}

// The namespace in which Redfish() keeps its temporary request and response BLOBs.
constexpr const char *kVolatile = "volatile";

} // namespace

namespace ZOMI {

// The buffers are borrowed, not owned: BLOB and LegacyBLOB pass their own arrays, and the base
// keeps packet pointers into them. Both must hold at least the lengths given, since they are
// zeroed here in full.
COMMAND::COMMAND(VESK::Channel *channel, uint8_t *request, uint16_t requestLength, uint16_t command, uint8_t *response,
                 uint32_t responseLength, uint32_t defaultTimeoutMs, bool retry)
    : m_channel(channel), m_responseLength(responseLength), m_request(reinterpret_cast<VESK::PACKET *>(request)),
      m_response(reinterpret_cast<VESK::PACKET *>(response)), m_defaultTimeout(defaultTimeoutMs), m_retry(retry),
      m_requestLength(requestLength), m_command(command)
{
    std::memset(request, 0, requestLength);
    std::memset(response, 0, responseLength);
    Prepare();
}

// Makes the request ready for reuse. Methods call it before they fill in fields, so that nothing
// of an earlier command is sent along with the next one.
void COMMAND::Prepare()
{
    VESKHDR &h = m_request->Header;
    h.PacketLength = m_requestLength;
    h.Command = m_command;
    h.Service = 0;
    h.Flags = 0;
    m_request->ClearPayload();
}

uint32_t COMMAND::GetReceivedLength() const
{
    // This is the length stated in the reply's own header. Reply offsets count from the start of
    // that header, so a field is present only if its offset plus its size does not exceed this
    // value.
    return m_response->Header.PacketLength;
}

void COMMAND::CheckResponseForError()
{
    // The status is the four bytes after the 8-byte header. With checking off, m_commandStatus
    // stays 0 and the transport alone decides success.
    if (m_checkResponse)
        m_commandStatus = rd32(m_response->Bytes() + 8);
}

bool COMMAND::ExecuteCommand(VESK::Channel *channel, int timeoutMs)
{
    if (!channel || !m_request || !m_response || m_responseLength < 8 || timeoutMs < 0) {
        m_transactionStatus = 22;
        return false;
    }
    HCHANNEL handle = channel->GetHandle();
    if (!handle) {
        m_transactionStatus = 84;
        return false;
    }
    // 0 selects the default given to the constructor, 30000 ms for both BLOB classes.
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(m_defaultTimeout);
    // Cleared so that a failed exchange does not leave the status of an earlier command on a
    // reused object.
    m_commandStatus = 0;
    VESK::Channel::UpdateSequenceNumber(m_request);
    // Sampled before the exchange, which may change the answer. Only a controller that was away
    // before and is still away afterwards is spared the reset below; one that went away during
    // this exchange still gets it.
    const bool awayBefore = VeskIsControllerAway() != 0;
    int rc =
        VeskPacketExchangeSpecifyTimeout(handle, m_request, m_response, static_cast<int>(m_responseLength), timeoutMs);
    channel->SetLastStatus(rc);
    // A controller already taken for away whose short check failed again is
    // not waited for once more: the next command's check tells when it is back.
    if (rc != 0 && rc != 8 && rc != 19 && rc != 13 && m_retry && !(awayBefore && VeskIsControllerAway())) {
        // There is one repeat at most, and only after a successful reset. The same request is sent
        // again, but with a fresh sequence number.
        int reset = VeskResetAndVerify(handle, 60);
        channel->SetLastStatus(reset);
        if (reset == 0) {
            VESK::Channel::UpdateSequenceNumber(m_request);
            rc = VeskPacketExchangeSpecifyTimeout(handle, m_request, m_response, static_cast<int>(m_responseLength),
                                                  static_cast<int>(m_defaultTimeout));
            channel->SetLastStatus(rc);
        } else {
            // The caller then sees why the reset failed instead of the first error.
            rc = reset;
        }
    }
    m_transactionStatus = static_cast<uint32_t>(rc);
    if (rc == 0) {
        // The status ends at byte 12 (8 + 4). A shorter reply would have bytes read as a status
        // that the controller did not send.
        if (m_checkResponse && GetReceivedLength() < 12) {
            DEBUG_PRINT(DBG_ERROR, "ZOMI::COMMAND: Reply of command %04X too short for its status (%u)\n", m_command,
                        GetReceivedLength());
            m_transactionStatus = 71;
            return false;
        }
        CheckResponseForError();
    }
    // Success needs both statuses to be 0. Callers that treat some nonzero command status as
    // normal must look at the statuses themselves, as List() does.
    return m_transactionStatus == 0 && m_commandStatus == 0;
}

namespace CMD {

void BLOB::ID::Init(const char *ns, const char *key)
{
    putText(reinterpret_cast<uint8_t *>(Namespace), sizeof(Namespace), ns);
    putText(reinterpret_cast<uint8_t *>(Key), sizeof(Key), key);
}

void BLOB::HEADER::SetDefault()
{
    // The struct is cleared and copied to and from packets as raw bytes, so it has to stay plain
    // data whose layout matches the wire.
    std::memset(this, 0, sizeof(*this));
    Version = 2;
    std::strcpy(ContentType, "application/json");
    std::strcpy(ContentEncoding, "identity");
    std::strcpy(ETag, "00000000");
    std::strcpy(Creator, "vorodovev");
    std::strcpy(Other, "none");
}

BLOB::BLOB(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 30000, true)
{}

// Common start of the commands that name one entry: sub-command at byte 8, ID from byte 12, and
// the command's own fields from byte 60. Empty names are refused before anything is sent.
// Redfish() does not use it because its IDs sit elsewhere.
bool BLOB::begin(uint32_t sub, const char *ns, const char *key)
{
    if (!ns || !*ns || !key || !*key) {
        m_transactionStatus = 22;
        return false;
    }
    Prepare();
    wr32(m_req + 8, sub);
    reinterpret_cast<ID *>(m_req + 12)->Init(ns, key);
    return true;
}

bool BLOB::Create(const char *ns, const char *key, const HEADER *header, const char *ifNoneMatch)
{
    if (!begin(Create_, ns, key))
        return false;
    // Without a caller's header the defaults are sent, so the request carries a filled header
    // either way.
    HEADER h;
    if (header)
        h = *header;
    else
        h.SetDefault();
    std::memcpy(m_req + 60, &h, sizeof(h));
    // A null ifNoneMatch leaves the field empty.
    putText(m_req + 428, 64, ifNoneMatch);
    return ExecuteCommand(0);
}

bool BLOB::Delete(const char *ns, const char *key, const char *ifMatch)
{
    if (!begin(Delete_, ns, key))
        return false;
    putText(m_req + 60, 64, ifMatch);
    return ExecuteCommand(0);
}

bool BLOB::Finalize(const char *ns, const char *key, const char *ifMatch)
{
    if (!begin(Finalize_, ns, key))
        return false;
    putText(m_req + 60, 64, ifMatch);
    return ExecuteCommand(0);
}

bool BLOB::GetInfo(const char *ns, const char *key, HEADER *header, unsigned long *length)
{
    // At least one output is needed, otherwise the answer would have nowhere to go.
    if (!header && !length) {
        m_transactionStatus = 22;
        return false;
    }
    if (!begin(GetInfo_, ns, key))
        return false;
    if (!ExecuteCommand(0))
        return false;
    // The reply holds the size at byte 12 and the header from byte 16. The whole header must be
    // there even if the caller asked only for the size.
    if (GetReceivedLength() < 16 + sizeof(HEADER)) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::GetInfo: Reply too short (%u)\n", GetReceivedLength());
        m_transactionStatus = 71;
        return false;
    }
    if (length)
        *length = rd32(m_resp + 12);
    if (header) {
        std::memcpy(header, m_resp + 16, sizeof(HEADER));
        // The ETag comes from the controller and is later printed as a C string, so a terminator
        // is forced.
        header->ETag[sizeof(header->ETag) - 1] = 0;
    }
    return true;
}

bool BLOB::Read(const char *ns, const char *key, unsigned long offset, void *buffer, unsigned long length,
                unsigned long *bytesRead, const char *ifMatch)
{
    if (!buffer || !bytesRead) {
        m_transactionStatus = 22;
        return false;
    }
    *bytesRead = 0;
    if (!begin(Read_, ns, key))
        return false;
    // A longer request is cut, not refused: the caller must use *bytesRead and ask again from the
    // new offset, as readWhole() does.
    if (length > MaxChunk)
        length = MaxChunk;
    wr32(m_req + 60, static_cast<uint32_t>(offset));
    wr32(m_req + 64, static_cast<uint32_t>(length));
    putText(m_req + 68, 64, ifMatch);
    if (!ExecuteCommand(0))
        return false;
    // A reply without a count field gets the largest value, which the next test rejects.
    uint32_t returned = GetReceivedLength() >= 16 ? rd32(m_resp + 12) : 0xFFFFFFFFu;
    // The order matters: once returned is known not to exceed length, 16 + returned can't wrap
    // around. A 116-byte reply may announce up to 100 bytes; 101 would read past what was
    // received.
    if (returned > length || 16 + returned > GetReceivedLength()) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Read: Reply announces %u bytes (asked %lu, received %u)\n", returned,
                    length, GetReceivedLength());
        m_transactionStatus = 71;
        return false;
    }
    std::memcpy(buffer, m_resp + 16, returned);
    *bytesRead = returned;
    return true;
}

bool BLOB::Read(const char *ns, const char *key, std::vector<uint8_t> &data, HEADER *header, const char *ifMatch)
{
    return readWhole(ns, key, data, header, ifMatch);
}

bool BLOB::Read(const char *ns, const char *key, std::string &data, HEADER *header, const char *ifMatch)
{
    return readWhole(ns, key, data, header, ifMatch);
}

// Shared by the vector and string forms of Read(). It asks for the size first, then fetches the
// content piece by piece. data is left as it was if the size query fails or the object is too
// large, and is emptied if a later read fails.
template <class Bytes>
bool BLOB::readWhole(const char *ns, const char *key, Bytes &data, HEADER *header, const char *ifMatch)
{
    HEADER info;
    unsigned long length = 0;
    if (!GetInfo(ns, key, &info, &length))
        return false;
    // Checked before resize(), so that a size stated by the controller can't cause an allocation
    // above MaxObject.
    if (length > MaxObject) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Read: BLOB too large (%lu)\n", length);
        m_transactionStatus = 22;
        return false;
    }
    // Filled in before the content is read, so it may be set even though the call then returns
    // false.
    if (header)
        *header = info;
    data.clear();
    if (length == 0)
        return true;
    data.resize(length);
    unsigned long done = 0;
    while (done < length) {
        // An object of two and a half chunks takes three full reads: MaxChunk, MaxChunk and the
        // half. A read may also return less than asked; the next one then continues at the new
        // offset.
        unsigned long want = length - done < MaxChunk ? length - done : MaxChunk;
        unsigned long got = 0;
        // Works for both containers because their storage is contiguous, and &data[0] is valid
        // because length 0 has already returned.
        if (!Read(ns, key, done, &data[0] + done, want, &got, ifMatch)) {
            data.clear();
            return false;
        }
        if (got == 0) {
            // The controller holds less than it announced.
            DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Read: Short read (%lu of %lu bytes)\n", done, length);
            m_transactionStatus = 71;
            data.clear();
            return false;
        }
        done += got;
    }
    return true;
}

bool BLOB::Write(const char *ns, const char *key, unsigned long offset, const void *data, unsigned long length,
                 const char *ifMatch, const char *newETag)
{
    // Unlike Read(), a single write refuses more than MaxChunk instead of cutting it. Null data is
    // accepted only with length 0.
    if ((!data && length) || length > MaxChunk) {
        m_transactionStatus = 22;
        return false;
    }
    if (!begin(Write_, ns, key))
        return false;
    // The fields follow one another: ifMatch at 60 to 123, offset at 124, length at 128, new ETag
    // at 132 to 195, data from 196. Changing one width moves all that come after it.
    putText(m_req + 60, 64, ifMatch);
    wr32(m_req + 124, static_cast<uint32_t>(offset));
    wr32(m_req + 128, static_cast<uint32_t>(length));
    // A missing new ETag is sent as 63 bytes of 0xFF, which differs from an empty text, sent as
    // zeros.
    if (newETag)
        putText(m_req + 132, 64, newETag);
    else
        std::memset(m_req + 132, 0xFF, 63);
    // With length 0 data may be null, which memcpy must not be given.
    if (length)
        std::memcpy(m_req + 196, data, length);
    return ExecuteCommand(0);
}

bool BLOB::Write(const char *ns, const char *key, const void *data, unsigned long length, const char *ifMatch,
                 const char *newETag)
{
    if (!data && length) {
        m_transactionStatus = 22;
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    unsigned long offset = 0;
    // The test comes last so that an empty write still sends one packet with length 0.
    do {
        unsigned long chunk = length - offset < MaxChunk ? length - offset : MaxChunk;
        // A failure stops at once; the chunks already written are not taken back.
        if (!Write(ns, key, offset, bytes + offset, chunk, ifMatch, newETag))
            return false;
        offset += chunk;
    } while (offset < length);
    return true;
}

// Runs a Redfish request that is either inline in the packet or stored beforehand in a BLOB. The
// response ID is sent in both cases, as the reply tells whether the answer is inline or in that
// BLOB.
bool BLOB::Redfish(const ID &response, const void *inlineRequest, uint32_t inlineLength, const ID *requestBlob)
{
    Prepare();
    wr32(m_req + 8, Redfish_);
    std::memcpy(m_req + 16, &response, sizeof(ID));
    // Byte 12 tells the two forms apart. Byte 68 then starts either the request's ID or the inline
    // data, whose length is at byte 64.
    if (requestBlob) {
        wr32(m_req + 12, 1);
        std::memcpy(m_req + 68, requestBlob, sizeof(ID));
    } else {
        if (!inlineRequest || inlineLength == 0 || inlineLength > MaxChunk) {
            m_transactionStatus = 22;
            return false;
        }
        wr32(m_req + 12, 0);
        wr32(m_req + 64, inlineLength);
        std::memcpy(m_req + 68, inlineRequest, inlineLength);
    }
    // Gets 60000 ms for the first exchange, twice the default of the other BLOB commands.
    return ExecuteCommand(60000);
}

LegacyBLOB::LegacyBLOB(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 30000, true)
{}

// Asks for one page of names beginning at startIndex. The namespace field is 12 bytes wide, so
// longer names are cut to 11 characters. A page with more to follow has command status 1, for
// which this returns false.
bool LegacyBLOB::List(const char *ns, uint32_t startIndex)
{
    Prepare();
    m_req[8] = 7;
    wr16(m_req + 10, 25);
    putText(m_req + 16, 12, ns);
    m_req[28] = '/';
    m_req[29] = 0;
    wr32(m_req + 32, startIndex);
    return ExecuteCommand(0);
}

} // namespace CMD
} // namespace ZOMI

namespace Nimo {

void ReportFailure(const char *name, const ZOMI::COMMAND &command)
{
    // The controller's status is blamed only when the exchange itself worked; otherwise the
    // transaction status is the one that explains the failure.
    if (command.GetTransactionStatus() == 0 && command.GetCommandStatus() != 0)
        DEBUG_PRINT(DBG_ERROR, "%s: %s failed (%lu)\n", name, "Command", (unsigned long)command.GetCommandStatus());
    else
        DEBUG_PRINT(DBG_ERROR, "%s: %s failed (%lu)\n", name, "Transaction",
                    (unsigned long)command.GetTransactionStatus());
}

namespace BLOB {

using ZOMI::CMD::BLOB;

// A transport failure outranks the command status, which has no meaning without a valid reply. Of
// the other statuses, 100 becomes 1, 101 becomes 6, values below 200 stay as they are and larger
// ones lose 200, so 205 becomes 5.
int GetRetCode(const ZOMI::COMMAND &command)
{
    if (command.GetTransactionStatus() != 0)
        return RESULT_TRANSPORT;
    uint32_t status = command.GetCommandStatus();
    if (status == 100)
        return 1;
    if (status == 101)
        return 6;
    if (status < 200)
        return static_cast<int>(status);
    return static_cast<int>(status - 200);
}

// Fills name with 31 letters from A to Z and a terminator. If both random sources fail, name is
// made empty and the caller must not go on with it.
bool GetRandomName(char name[32])
{
    // The names key BLOBs that hold requests and replies in a shared
    // namespace: they must not be guessable.
    cvnsrv::crypto::Initialize();
    int i = 0;
    while (i < 31) {
        uint8_t bytes[64];
        if (cvnsrv::crypto::GenerateRandomBytes(bytes, sizeof(bytes)) != 0 &&
            ::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
            name[0] = 0;
            return false;
        }
        // Bytes from 234 up are thrown away, so one batch may fall short and the outer loop draws
        // another. Byte 27 gives 27 % 26 = 1, a B; byte 240 gives nothing.
        for (std::size_t k = 0; k < sizeof(bytes) && i < 31; ++k)
            if (bytes[k] < 234) // 9 * 26: no letter more likely than another
                name[i++] = static_cast<char>('A' + bytes[k] % 26);
    }
    name[31] = 0;
    return true;
}

int Create(VESK::Channel *channel, const char *ns, const char *key, const BLOB::HEADER *header, const char *ifNoneMatch)
{
    // Arguments are checked before a command is built, so RESULT_MISSING means that nothing was
    // sent.
    if (!channel || !ns || !*ns || !key || !*key)
        return RESULT_MISSING;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")\n", ns, key, show(ifNoneMatch));
    BLOB command(channel);
    if (command.Create(ns, key, header, ifNoneMatch))
        return RESULT_OK;
    ReportFailure("Nimo::BLOB::Create", command);
    return GetRetCode(command);
}

int Write(VESK::Channel *channel, const char *ns, const char *key, const void *data, unsigned long length,
          const char *ifMatch, const char *newETag)
{
    // Null data is fine for an empty write.
    if (!channel || !ns || !*ns || !key || !*key || (!data && length))
        return RESULT_MISSING;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Write: %s:%s (ifMatch = \"%s\")\n", ns, key, show(ifMatch));
    BLOB command(channel);
    if (command.Write(ns, key, data, length, ifMatch, newETag))
        return RESULT_OK;
    ReportFailure("Nimo::BLOB::Write", command);
    return GetRetCode(command);
}

namespace {
template <class Bytes>
int readInto(VESK::Channel *channel, const char *ns, const char *key, Bytes &data, BLOB::HEADER *header,
             const char *ifMatch)
{
    // Done before the argument check, so that the caller has empty data after any failure, never
    // the old content.
    data.clear();
    if (!channel || !ns || !*ns || !key || !*key)
        return RESULT_MISSING;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Read: %s:%s (ifMatch = \"%s\")\n", ns, key, show(ifMatch));
    BLOB command(channel);
    // Read into a local first: the ETag can be logged without a caller's header, and the caller's
    // header changes only when the whole read has succeeded.
    BLOB::HEADER info;
    if (!command.Read(ns, key, data, &info, ifMatch)) {
        ReportFailure("Nimo::BLOB::Read", command);
        return GetRetCode(command);
    }
    if (header)
        *header = info;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Read: Read %lu bytes\n", (unsigned long)data.size());
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Read: ETag = \"%s\"\n", info.ETag);
    return RESULT_OK;
}
} // namespace

int Read(VESK::Channel *channel, const char *ns, const char *key, std::vector<uint8_t> &data, BLOB::HEADER *header,
         const char *ifMatch)
{
    return readInto(channel, ns, key, data, header, ifMatch);
}

int Read(VESK::Channel *channel, const char *ns, const char *key, std::string &data, BLOB::HEADER *header,
         const char *ifMatch)
{
    return readInto(channel, ns, key, data, header, ifMatch);
}

int GetInfo(VESK::Channel *channel, const char *ns, const char *key, BLOB::HEADER *header, unsigned long *length)
{
    if (!channel || !ns || !*ns || !key || !*key)
        return RESULT_MISSING;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::GetInfo: %s:%s\n", ns, key);
    BLOB command(channel);
    // Locals take both values, since the command refuses a call without outputs while here both
    // are optional. The caller's variables stay untouched on failure.
    BLOB::HEADER info;
    unsigned long size = 0;
    if (!command.GetInfo(ns, key, &info, &size)) {
        ReportFailure("Nimo::BLOB::GetInfo", command);
        return GetRetCode(command);
    }
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::GetInfo: ETag = \"%s\"\n", info.ETag);
    if (header)
        *header = info;
    if (length)
        *length = size;
    return RESULT_OK;
}

namespace {
// Delete and Finalize: one command on a named entry, guarded by an optional ETag.
int runOnEntry(bool (BLOB::*op)(const char *, const char *, const char *), const char *where, VESK::Channel *channel,
               const char *ns, const char *key, const char *ifMatch)
{
    if (!channel || !ns || !*ns || !key || !*key)
        return RESULT_MISSING;
    DEBUG_PRINT(DBG_DETAIL, "%s: %s:%s (ifMatch = \"%s\")\n", where, ns, key, show(ifMatch));
    BLOB command(channel);
    // Calls whichever member function was passed in; where is the matching name for the log.
    if ((command.*op)(ns, key, ifMatch))
        return RESULT_OK;
    ReportFailure(where, command);
    return GetRetCode(command);
}
} // namespace

int Delete(VESK::Channel *channel, const char *ns, const char *key, const char *ifMatch)
{
    // Inside this namespace BLOB means the ZOMI::CMD class, through the using-declaration, and not
    // the namespace itself.
    return runOnEntry(&BLOB::Delete, "Nimo::BLOB::Delete", channel, ns, key, ifMatch);
}

int Finalize(VESK::Channel *channel, const char *ns, const char *key, const char *ifMatch)
{
    return runOnEntry(&BLOB::Finalize, "Nimo::BLOB::Finalize", channel, ns, key, ifMatch);
}

namespace {
// Splits the text at slashes and adds the parts to names. "a/b" and "a/b/" both give a and b,
// while "a//b" gives an empty name in the middle. An empty text adds nothing.
void appendNames(const char *text, std::vector<std::string> &names)
{
    std::string all = text;
    if (all.empty())
        return;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = all.find('/', start);
        if (slash == std::string::npos) {
            if (start < all.size())
                names.push_back(all.substr(start));
            return;
        }
        names.push_back(all.substr(start, slash - start));
        start = slash + 1;
    }
}
} // namespace

// Collects all names page by page. If the first reply has status 1 and count 25 and the second has
// status 0 and count 3, the requests start at 0 and 25, and the loop ends after the second.
int List(VESK::Channel *channel, const char *ns, std::vector<std::string> &names)
{
    if (!channel || !ns || !*ns)
        return RESULT_MISSING;
    names.clear();
    DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::List: %s\n", ns);
    ZOMI::CMD::LegacyBLOB command(channel);
    uint32_t start = 0;
    bool busyRetry = true;
    for (;;) {
        // The return value is ignored because a page with status 1 counts as a failure there but
        // is a good page here.
        command.List(ns, start);
        uint32_t status = command.GetCommandStatus();
        if (command.GetTransactionStatus() == 0 && (status == 0 || status == 1)) {
            const uint8_t *reply = command.Response()->Bytes();
            uint32_t received = command.GetReceivedLength();
            // The names are later read as a C string, so a terminator must lie within the received
            // bytes. Even an empty list therefore needs 45 bytes: 44 plus the zero.
            const void *end = received > 44 ? std::memchr(reply + 44, 0, received - 44) : nullptr;
            uint32_t count = received >= 44 ? rd32(reply + 40) : 0;
            // A count of 0 with more announced would ask for the same start again without end.
            if (!end || (status == 1 && count == 0)) {
                // No terminated names text, or "more" without progress.
                DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::List: Malformed list reply (received %u, count %u)\n", received,
                            count);
                // The exchange itself had worked, so the status is set by hand to have the reply
                // reported and returned as a transport failure.
                command.SetTransactionStatus(71);
                ReportFailure("Nimo::BLOB::List", command);
                names.clear();
                return GetRetCode(command);
            }
            appendNames(reinterpret_cast<const char *>(reply + 44), names);
            start += count;
            if (status == 0)
                return RESULT_OK;
            continue;
        }
        // Status 101 is waited out once for the whole listing, not once per page; the same start
        // index is then asked again.
        if (command.GetTransactionStatus() == 0 && status == 101 && busyRetry) {
            VESK::detail::Sleep(2500);
            busyRetry = false;
            continue;
        }
        ReportFailure("Nimo::BLOB::List", command);
        return GetRetCode(command);
    }
}

int Redfish(VESK::Channel *channel, const void *request, std::size_t requestLength, std::vector<uint8_t> &reply)
{
    std::string text;
    // The string argument selects the other overload, so this does not call itself. reply is
    // replaced whatever the result.
    const int result = Redfish(channel, request, requestLength, text);
    reply.assign(text.begin(), text.end());
    return result;
}

// Sends a request and fetches its answer. A request of up to MaxChunk bytes travels inline; a
// larger one is first written to a temporary BLOB. The answer comes back inline or in a second
// BLOB, and both are deleted at the end. The steps share result, and the two have... flags record
// what the end must delete.
int Redfish(VESK::Channel *channel, const void *request, std::size_t requestLength, std::string &reply)
{
    if (!channel || !request || requestLength == 0)
        return RESULT_MISSING;
    reply.clear();
    char responseKey[32], requestKey[32] = {};
    // Returning here, or after the second name below, needs no cleanup because no BLOB exists yet.
    if (!GetRandomName(responseKey))
        return RESULT_TRANSPORT;
    BLOB::ID responseId, requestId;
    responseId.Init(kVolatile, responseKey);
    // The response BLOB is assumed to exist until a step shows otherwise; the request BLOB counts
    // only once Create() has succeeded. It is then deleted even if writing it fails.
    bool haveRequestBlob = false, haveResponseBlob = true;
    int result = RESULT_OK;
    const int statusBefore = channel->GetLastStatus();
    int statusOfRequest = statusBefore;

    if (requestLength > BLOB::MaxChunk) {
        if (!GetRandomName(requestKey))
            return RESULT_TRANSPORT;
        DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Redfish: Creating request data BLOB: %s\n", requestKey);
        result = Create(channel, kVolatile, requestKey, nullptr, nullptr);
        // The controller makes the response BLOB only when it gets the request,
        // which is never sent when the request BLOB fails: nothing to delete.
        if (result != RESULT_OK) {
            DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Can't create request data BLOB\n");
            haveResponseBlob = false;
        } else {
            haveRequestBlob = true;
            requestId.Init(kVolatile, requestKey);
            result = Write(channel, kVolatile, requestKey, request, static_cast<unsigned long>(requestLength), nullptr,
                           nullptr);
            if (result != RESULT_OK) {
                DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Can't write request data BLOB\n");
                haveResponseBlob = false;
            }
        }
    }
    if (result == RESULT_OK) {
        DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Redfish: Sending request to Nimo\n");
        BLOB command(channel);
        bool ok = haveRequestBlob ? command.Redfish(responseId, nullptr, 0, &requestId)
                                  : command.Redfish(responseId, request, static_cast<uint32_t>(requestLength), nullptr);
        if (!ok) {
            ReportFailure("Nimo::BLOB::Redfish", command);
            result = GetRetCode(command);
            // If the controller refused the command, it may still have made the response BLOB, so
            // the delete below is tried. After a transport failure it is not.
            if (command.GetTransactionStatus() != 0)
                haveResponseBlob = false;
        } else {
            const uint8_t *r = command.Response()->Bytes();
            uint32_t received = command.GetReceivedLength();
            // 0 means the answer is inline. A reply too short for this field also takes that
            // branch and is refused there by the 20-byte check.
            uint32_t location = received >= 16 ? rd32(r + 12) : 0;
            if (location == 0) {
                haveResponseBlob = false;
                uint32_t length = received >= 20 ? rd32(r + 16) : 0xFFFFFFFFu;
                // The short reply is tested first, as received - 20 would wrap around otherwise. A
                // 120-byte reply may hold an inline answer of up to 100 bytes.
                if (received < 20 || length > received - 20) {
                    DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Inline response of %u bytes exceeds the reply (%u)\n",
                                length, received);
                    result = RESULT_TRANSPORT;
                } else {
                    reply.assign(reinterpret_cast<const char *>(r) + 20, length);
                }
            } else {
                // Read() uses a command object of its own, so the reply buffer of this command is
                // not overwritten.
                result = Read(channel, kVolatile, responseKey, reply, nullptr, nullptr);
                if (result != RESULT_OK) {
                    DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Can't read response data BLOB\n");
                    reply.clear();
                }
            }
            if (result == RESULT_OK)
                DEBUG_PRINT(DBG_DETAIL, "Nimo::BLOB::Redfish: Received %lu byte response\n",
                            (unsigned long)reply.size());
        }
    }
    // The deletes below are exchanges too and set the channel's last status. It is saved here and
    // put back afterwards, so that the caller sees the outcome of the request and not that of the
    // cleanup.
    statusOfRequest = channel->GetLastStatus();
    if (haveRequestBlob && Delete(channel, kVolatile, requestKey, nullptr) != RESULT_OK)
        DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Can't delete request data BLOB\n");
    if (haveResponseBlob && Delete(channel, kVolatile, responseKey, nullptr) != RESULT_OK)
        DEBUG_PRINT(DBG_ERROR, "Nimo::BLOB::Redfish: Can't delete response data BLOB\n");
    channel->SetLastStatus(statusOfRequest);
    return result;
}

} // namespace BLOB
} // namespace Nimo
