/*
 * Sends Redfish requests to a server either through a local VESK channel or over HTTPS, and
 * manages the login session that authorises them. A Client owns one Transport, picked by
 * SetServerName or UseLocalServer, and must have it before it can log in or send. Requests pass
 * through Client::Transaction, which adds the shared headers, hands them to the transport and
 * turns a non-2xx answer into an error. The transports write the session token, session location
 * and ownership flag straight into the Client, and the login and logout code sends its own
 * requests back through Client::Transaction. On the local path this code builds the HTTP text and
 * parses the reply itself, while the network path leaves both to its HTTP object.
 */
#include "redfish.h"

#include "DebugPrintImpl.h"
#include "HeapUtil.h"
#include "RetCode.h"
#include "URL.h"
#include "VNIC.h"
#include "VeskSecurity.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetStatus.h"
#include "obscure.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <utility>

namespace redfish {

namespace {

const char kUserAgent[] = "vorodovev/1.7.0.0 (VMware)";
const char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";
const char kLoginCertPath[] = "/html/login_cert.html";
// Upper limit in bytes for a channel session key; since each byte becomes two hex digits, the
// resulting token has at most 128 characters.
const size_t kSessionKeyBuffer = 64;

std::string upper(const std::string& s)
{
    std::string out = s;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char above 0x7F may hold.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Builds a quoted JSON string so that a user name or password cannot break out of the login body:
// a"b becomes "a\"b". The text must be non-null and ends at its first zero byte. Bytes from 0x80
// up are copied unchanged, so UTF-8 input stays UTF-8.
std::string jsonString(const char* text)
{
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (*p < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", *p);
                out += esc;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    out += "\"";
    return out;
}

// Emits the high nibble first, so the byte 0xA5 becomes "a5".
std::string hexOf(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Overwrites the characters before clearing, because clear() alone leaves them in the buffer. It
// reaches only the string's current contents, not copies made elsewhere or buffers given up by
// earlier reallocations.
void wipe(std::string& s)
{
    if (!s.empty())
        SecureZeroMemory(&s[0], s.size());
    s.clear();
}

} // namespace

const char* GetErrorMessage(int status)
{
    return CVNSRV_GetMessage(status);
}

// Maps a channel status to the error codes the rest of this code returns. Zero stays zero, and a
// value not listed counts as a failure to connect: 11 gives CVNSRV_E_IO, while 5 gives
// CVNSRV_E_CANT_CONNECT.
int VeskErrorToRedfishError(int channelStatus)
{
    switch (channelStatus) {
    case 0:
        return 0;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
        return CVNSRV_E_IO;
    case 13:
        return CVNSRV_E_ACCESS_DENIED;
    case 19:
        return CVNSRV_E_DRIVER_NOT_INSTALLED;
    case 22:
    case 34:
        return CVNSRV_E_INVALID_PARAMETER;
    case 71:
        return CVNSRV_E_INVALID_FORMAT;
    case 95:
        return CVNSRV_E_NOT_SUPPORTED;
    default:
        return CVNSRV_E_CANT_CONNECT;
    }
}

// Rebuilds the channel at its existing address, so pointers to it, such as
// LocalTransport::m_channel, stay usable, even when the caller supplied the object. The null
// result, 22, is in the channel's own status range and maps to CVNSRV_E_INVALID_PARAMETER.
int CreateChannelInPlace(VESK::Channel* channel, CHANNELPURPOSE purpose)
{
    if (!channel)
        return 22;
    channel->~Channel();
    new (channel) VESK::Channel(purpose);
    return channel->GetLastStatus();
}

std::string PathOfAbsoluteUrl(const std::string& location, bool* wasAbsolute)
{
    if (wasAbsolute)
        *wasAbsolute = false;
    size_t slash = location.find('/');
    if (slash == std::string::npos || slash + 1 >= location.size() || location[slash + 1] != '/')
        return location;
    size_t pathStart = location.find('/', slash + 2);
    if (pathStart == std::string::npos)
        return location;
    if (wasAbsolute)
        *wasAbsolute = true;
    return location.substr(pathStart);
}

// ----- reply parsing ---------------------------------------------------------

namespace {

// Cursor over a reply held elsewhere. It keeps a reference, so the string must outlive the reader
// and must not be changed while reading goes on.
struct Reader {
    const std::string& bytes;
    size_t pos = 0;

    bool atEnd() const { return pos >= bytes.size(); }

    // Accepts CR LF, a lone CR or a lone LF as the line end and leaves it out of the result. An
    // empty result means either a blank line or the end of the data, so callers that need to tell
    // them apart check atEnd().
    std::string line()
    {
        if (pos >= bytes.size())
            return std::string();
        size_t start = pos;
        while (pos < bytes.size() && bytes[pos] != '\r' && bytes[pos] != '\n')
            ++pos;
        std::string out = bytes.substr(start, pos - start);
        if (pos < bytes.size()) {
            if (bytes[pos] == '\r') {
                ++pos;
                if (pos < bytes.size() && bytes[pos] == '\n')
                    ++pos;
            } else {
                ++pos;
            }
        }
        return out;
    }

    // Returns fewer than n bytes when the data runs out, so pos never passes the end and a short
    // reply fails the caller's comparison instead of throwing.
    std::string take(size_t n)
    {
        size_t avail = pos < bytes.size() ? bytes.size() - pos : 0;
        if (n > avail)
            n = avail;
        std::string out = bytes.substr(pos, n);
        pos += n;
        return out;
    }
};

} // namespace

int ParseHttpResponse(const std::vector<uint8_t>& bytes, Response* response)
{
    // The temporary string binds to the rvalue overload, which may then cannibalise it for the
    // body.
    return ParseHttpResponse(std::string(bytes.begin(), bytes.end()), response);
}

// Parses a whole reply and may consume text to supply the body. The result stays -3 until the
// status line and at least one header have been accepted, so each early return reports a parse
// failure.
int ParseHttpResponse(std::string&& text, Response* response)
{
    if (!response)
        return CVNSRV_E_INVALID_PARAMETER;
    response->Clear();
    response->result = -3;
    Reader r{text};
    if (r.take(9) != "HTTP/1.1 ") {
        DEBUG_PRINT(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
        return response->result;
    }
    // Takes the three digits plus the separator after them. "200 " stops at the space with status
    // 200, and the reason phrase is what remains of the line. Four digits such as "2000" are
    // rejected by the 999 limit below.
    std::string code = r.take(4);
    int status = 0;
    size_t i = 0;
    while (i < code.size() && std::isdigit(static_cast<unsigned char>(code[i])) && status < 10000)
        status = status * 10 + (code[i++] - '0');
    if (i == 0 || status < 100 || status > 999) {
        DEBUG_PRINT(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
        return response->result;
    }
    response->status = status;
    DEBUG_PRINT(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Status code = %d\n", status);
    // The four bytes may already have ended the line ("HTTP/1.1 200\r\n").
    if (code.find_first_of("\r\n") != std::string::npos) {
        // For "200\r" the cut is at 3, so the reader steps back one byte to the CR and line() then
        // consumes the complete CR LF. Without the step back, the leftover LF would read as the
        // blank line that ends the headers.
        size_t cut = code.find_first_of("\r\n");
        r.pos -= code.size() - cut;
        r.line();
    } else {
        response->statusText = r.line();
    }
    DEBUG_PRINT(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Status text = %s\n",
                response->statusText.c_str());
    size_t headers = 0;
    while (!r.atEnd()) {
        std::string line = r.line();
        // The blank line separates headers from body. Data that ends right after a header is also
        // accepted and simply has no body.
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            DEBUG_PRINT(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
            // A reply that does not parse has no status: no caller may take it for an answer.
            response->status = 0;
            return response->result;
        }
        response->headers.append(line.substr(0, colon).c_str(), line.substr(colon + 1).c_str());
        ++headers;
    }
    if (!headers) {
        DEBUG_PRINT(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: No headers found\n");
        response->status = 0;
        return response->result;
    }
    // Whatever follows the blank line is the body, whatever its length. The reader refers to text,
    // so it must not be used once the erase below has run.
    if (!r.atEnd()) {
        // The body moves down over the status line and headers in its own buffer.
        text.erase(0, r.pos);
        response->body = std::move(text);
        DEBUG_PRINT(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Body length = %lu bytes\n",
                    static_cast<unsigned long>(response->body.size()));
    }
    response->result = 0;
    return 0;
}

// ----- Transport -------------------------------------------------------------

Transport::Transport(Client* client) : m_client(client) {}

Transport::~Transport()
{
    FreeLoadedCredentials(&m_credentials);
}

// The previous credentials are released first, so after a null argument or a failed call the old
// login data can no longer be used.
int Transport::UseCredentials(CVNSRV_CREDENTIALS* credentials)
{
    FreeLoadedCredentials(&m_credentials);
    DEBUG_PRINT(DBG_DETAIL, "redfish::Transport::UseCredentials: Using type %d credentials\n",
                credentials ? credentials->Type : -1);
    if (!credentials)
        return CVNSRV_E_INVALID_PARAMETER;
    return ProcessCredentials(credentials, &m_credentials);
}

// Stores the token and session path that a successful login returned. Missing headers leave the
// current values alone. Location is cut down to its path because Logout later sends it as the
// request path of a DELETE.
void Transport::ExtractSessionInfoFromLoginResponse(const Response& response)
{
    if (response.result != 0)
        return;
    std::string token = response.headers.GetHeader("X-Auth-Token");
    if (!token.empty())
        m_client->m_authToken = token;
    std::string location = response.headers.GetHeader("Location");
    if (!location.empty())
        m_client->m_sessionLocation = PathOfAbsoluteUrl(location);
}

// Logs in according to the processed credentials in m_credentials, so UseCredentials has to run
// first. User and password are expected in encoded form; the plain CVNSRV_CRED_USER_PASSWORD type
// has no case here and ends in the default error.
int Transport::SessionLogin()
{
    switch (m_credentials.Type) {
    case CVNSRV_CRED_NONE:
        DEBUG_PRINT(DBG_DETAIL, "redfish::Transport::Login: Not using credentials\n");
        return 0;
    case CVNSRV_CRED_USER_PASSWORD_ENCODED: {
        char* user = DecodeCredentialData(m_credentials.UserName);
        char* password = DecodeCredentialData(m_credentials.Password);
        // If only one of the two decodes, the other buffer still has to be released before
        // leaving.
        if (!user || !password) {
            FreeCredentialDataBuffer(user);
            FreeCredentialDataBuffer(password);
            DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Invalid credential encoding\n");
            return CVNSRV_E_ACCESS_DENIED;
        }
        DEBUG_PRINT(DBG_DETAIL, "redfish::Transport::Login: Creating session\n");
        std::string body = "{\"UserName\":" + jsonString(user) + ",\"Password\":" + jsonString(password) + "}";
        FreeCredentialDataBuffer(user);
        FreeCredentialDataBuffer(password);
        Response response;
        // Goes through the Client rather than this transport directly, so a refusal such as 401
        // arrives as a non-zero result, and the extraction below then ignores its headers.
        int result = m_client->Transaction("POST", kSessionsPath, nullptr, body.c_str(), body.size(), &response);
        wipe(body);
        ExtractSessionInfoFromLoginResponse(response);
        if (result != 0)
            DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Login failed\n");
        return result;
    }
    // Certificates are handled by NetworkTransport::Login before it gets here, so this case is
    // reached only where no certificate login exists, as on the local channel.
    case CVNSRV_CRED_PUBLIC_KEY:
        DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Unexpected certificate credentials\n");
        return CVNSRV_E_NOT_SUPPORTED;
    case CVNSRV_CRED_SESSION_TOKEN:
        if (m_credentials.TokenLength != 0 && m_credentials.Token[0] != 0) {
            DEBUG_PRINT(DBG_DETAIL, "redfish::Transport::Login: Using existing session\n");
            // The length is bounded because a token that fills the array need not have a
            // terminator.
            size_t n = strnlen(m_credentials.Token, CVNSRV_MAX_TOKEN);
            m_client->m_authToken.assign(m_credentials.Token, n);
            // The session was opened by someone else, so the Client's destructor must not end it.
            m_client->m_ownsSession = false;
            return 0;
        }
        DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Invalid session token\n");
        return CVNSRV_E_NOT_SUPPORTED;
    default:
        DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Invalid credential type (%d)\n", m_credentials.Type);
        return CVNSRV_E_NOT_SUPPORTED;
    }
}

int Transport::Login()
{
    return SessionLogin();
}

// Deletes the session on the server. Without a token there is nothing to end, and that counts as
// success; a token without a location cannot be deleted, since the path to delete is unknown.
int Transport::Logout()
{
    if (m_client->m_authToken.empty())
        return 0;
    if (m_client->m_sessionLocation.empty())
        return CVNSRV_E_NOT_SUPPORTED;
    Response scratch;
    std::string location = m_client->m_sessionLocation;
    return m_client->Transaction("DELETE", location.c_str(), nullptr, nullptr, 0, &scratch);
}

// ----- LocalTransport --------------------------------------------------------

LocalTransport::LocalTransport(Client* client, VESK::Channel* channel)
    : Transport(client), m_channel(channel ? channel : &m_own)
{
    // Paired with VeskTerminate in the destructor. m_channel points either at the caller's channel
    // or at m_own, and the destructor closes only m_own, so a borrowed channel stays open.
    VeskInitialize(nullptr);
}

LocalTransport::~LocalTransport()
{
    m_own.Close();
    VeskTerminate();
}

// Gives the credentials to the VESK layer only when it holds none yet, then keeps a processed copy
// for SessionLogin. Null skips the first step and is rejected by the base method.
int LocalTransport::UseCredentials(CVNSRV_CREDENTIALS* credentials)
{
    if (credentials && !VeskHasCredentials()) {
        int status = VeskUseCredentials(credentials);
        if (status)
            return VeskErrorToRedfishError(status);
    }
    return Transport::UseCredentials(credentials);
}

// Closes, rebuilds and probes the channel. The object is rebuilt only if the close succeeded. On
// false, callers read the reason from the channel's last status, which is why the return value of
// CreateChannelInPlace is not needed here.
bool LocalTransport::CreateChannel()
{
    int status = m_channel->Close();
    if (status == 0)
        CreateChannelInPlace(m_channel, 0);
    return m_channel->GetHandle() && m_channel->GetLastStatus() == 0 && IsOK();
}

// An open handle does not prove that the other side answers, so a small command is run over it.
// Its transaction status is stored in the channel, where Login and Transaction pick it up for
// their error code.
bool LocalTransport::IsOK()
{
    if (!m_channel->GetHandle())
        return false;
    ZOMI::CMD::GetWexelInfo command(m_channel);
    command.Run(0);
    m_channel->SetLastStatus(static_cast<int>(command.GetTransactionStatus()));
    return m_channel->GetHandle() && m_channel->GetLastStatus() == 0;
}

// Adopts the channel's session key as the token, unless a token already exists. The attempt is
// marked before the call, so a channel that yields no key is not asked again on each request;
// Logout clears the mark.
void LocalTransport::UseChannelToken()
{
    if (m_channelTokenTried || !m_client->m_authToken.empty() || !m_channel->GetHandle())
        return;
    m_channelTokenTried = true;
    uint8_t key[kSessionKeyBuffer];
    int length = static_cast<int>(sizeof key);
    if (VeskGetSessionKey(m_channel->GetHandle(), key, &length) == 0 && length > 0 &&
        length <= static_cast<int>(sizeof key)) {
        // Raw key bytes would break the request text: sent as lower-case hex.
        m_client->m_authToken = hexOf(key, static_cast<size_t>(length));
        // This Client did not create the session behind the key, so its destructor leaves it
        // alone.
        m_client->m_ownsSession = false;
        DEBUG_PRINT(DBG_INFO, "redfish::LocalTransport: Using ZOMI session token\n");
    }
    SecureZeroMemory(key, sizeof key);
}

// Makes sure of a working channel, then prefers the channel's own key. Only when that gives no
// token are the credentials posted to create a session.
int LocalTransport::Login()
{
    bool ok = m_channel->GetHandle() ? IsOK() : CreateChannel();
    if (!ok)
        return VeskErrorToRedfishError(m_channel->GetLastStatus());
    UseChannelToken();
    if (!m_client->m_authToken.empty())
        return 0;
    return SessionLogin();
}

int LocalTransport::Logout()
{
    if (!m_channel->GetHandle())
        return 0;
    // The DELETE travels over the channel, so it has to come before the close. A borrowed channel
    // is left open for its owner.
    int result = Transport::Logout();
    if (m_channel == &m_own)
        m_own.Close();
    m_channelTokenTried = false;
    return result;
}

// Produces the request text: request line, header lines, blank line, body.
std::string LocalTransport::CreateHttpRequest(const Request& request)
{
    std::string text;
    // The 12 covers the space after the method plus the 11 characters of " HTTP/1.1\r\n", and the
    // 2 is the blank line. With enough room reserved, the string does not reallocate and leave
    // freed copies of the token that the later wipe cannot reach.
    text.reserve(request.method.size() + request.path.size() + 12 + request.headers.GetHeaderLinesLength() + 2 +
                 request.body.size());
    text += upper(request.method);
    text += ' ';
    text += request.path;
    text += " HTTP/1.1\r\n";
    request.headers.GetHeaderLines(text);
    text += "\r\n";
    text += request.body;
    return text;
}

// Opens the channel on demand, so a request also works without a prior Login, then sends the text
// through the tunnel and parses the reply.
int LocalTransport::Transaction(Request* request, Response* response)
{
    if (!m_channel->GetHandle() && !CreateChannel()) {
        response->result = VeskErrorToRedfishError(m_channel->GetLastStatus());
        return response->result;
    }
    UseChannelToken();
    request->headers.AddHeader("Host", "127.0.0.1", true);
    request->headers.AddHeader("Accept", "*/*", true);
    request->headers.AddHeader("Accept-Encoding", "identity", false);
    request->headers.append("Connection", "Keep-Alive");
    request->headers.AddHeader("User-Agent", kUserAgent, true);
    // Client::Transaction has already added a token if it had one, but UseChannelToken may have
    // obtained one just now, and the first request needs it too.
    if (!m_client->m_authToken.empty())
        request->headers.AddHeader("X-Auth-Token", m_client->m_authToken.c_str(), true);

    std::string text = CreateHttpRequest(*request);
    std::string reply;
    int tunnel = Nimo::BLOB::Redfish(m_channel, text.data(), text.size(), reply);
    wipe(text); // it carries the token (and a login's password)
    // Three outcomes: a delivered reply, whose result the parser sets; a channel failure,
    // translated from the channel's last status; and any other tunnel error, reported as -1.
    if (tunnel == 0)
        ParseHttpResponse(std::move(reply), response);
    else if (tunnel == Nimo::BLOB::RESULT_TRANSPORT)
        response->result = VeskErrorToRedfishError(m_channel->GetLastStatus());
    else
        response->result = -1;
    return response->result;
}

// ----- NetworkTransport ------------------------------------------------------

NetworkTransport::NetworkTransport(Client* client) : Transport(client) {}

// The reply is read only if sending worked. The same status goes to the HTTP object, the response
// and the caller.
int NetworkTransport::Transaction(Request* request, Response* response)
{
    if (!m_client->m_authToken.empty())
        request->headers.AddHeader("X-Auth-Token", m_client->m_authToken.c_str(), true);
    int status = m_http.Impl()->SendRequest(request);
    if (status == 0)
        status = m_http.Impl()->ReceiveResponse(response);
    m_http.SetStatus(status);
    response->result = status;
    return status;
}

// With a certificate, fetching the login page creates the session, and its token and location come
// back in the reply headers. Other credential types use SessionLogin.
int NetworkTransport::Login()
{
    if (m_credentials.Type != CVNSRV_CRED_PUBLIC_KEY)
        return SessionLogin();
    DEBUG_PRINT(DBG_DETAIL, "redfish::Transport::Login: Creating session\n");
    m_http.UseCredentials(&m_credentials);
    Response response;
    int result = m_client->Transaction("GET", kLoginCertPath, nullptr, nullptr, 0, &response);
    ExtractSessionInfoFromLoginResponse(response);
    // The certificate is attached for the login request alone; afterwards the HTTP object is given
    // empty credentials and the token does the work.
    CVNSRV_CREDENTIALS none;
    none.Type = CVNSRV_CRED_NONE;
    m_http.UseCredentials(&none);
    // A reference, so the edit below changes the stored location itself. Only the last segment,
    // the session's own name, is lowered: "/a/AB/" has size 6, end drops to 5 to skip the trailing
    // slash, the slash before the name is at 2, and indexes 3 and 4 change to give "/a/ab/".
    std::string& location = m_client->m_sessionLocation;
    if (location.size() > 1 && location.find('/', 1) != std::string::npos) {
        size_t end = location.size();
        if (location[end - 1] == '/')
            --end;
        size_t slash = location.rfind('/', end - 1);
        if (slash != std::string::npos) {
            for (size_t i = slash + 1; i < end; ++i)
                location[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(location[i])));
        }
    }
    if (result != 0)
        DEBUG_PRINT(DBG_ERROR, "redfish::Transport::Login: Login failed\n");
    return result;
}

// ----- Client ----------------------------------------------------------------

Client::Client(const char* serverName)
{
    // A failure here is visible only in m_status. Without a name, most calls return -11 until
    // SetServerName or UseLocalServer supplies a transport.
    if (serverName)
        SetServerName(serverName);
}

Client::~Client()
{
    // Only a session this Client created is ended. It must happen before the delete, because the
    // logout request needs the transport.
    if (m_ownsSession && m_transport)
        Logout();
    delete m_transport;
    m_transport = nullptr;
}

// Chooses the transport from the name: "local:" and "vesk:" use the local channel, "vnic:" is
// turned into an https address, and anything else is parsed as a URL. A Client that already has a
// transport refuses with -4 until Reset.
int Client::SetServerName(const char* serverName)
{
    DEBUG_PRINT(DBG_DETAIL, "redfish::Client::SetServerName: %s\n", serverName ? serverName : "(null)");
    if (m_transport)
        return m_status = -4;
    if (!serverName || !*serverName)
        return m_status = -2;
    std::string name = serverName;
    if (strcasecmp(name.c_str(), "local:") == 0)
        name = "vesk:";
    if (strcasecmp(name.c_str(), "vnic:") == 0) {
        std::string address = Nimo::VNIC::GetIPAddress();
        if (address.empty())
            return m_status = -6;
        name = "https://" + address;
        int port = Nimo::VNIC::GetServicePort();
        // The port is added only when it differs from the https default; 8443 appends ":8443",
        // while 443 or 0 appends nothing.
        if (port != 443 && port != 0)
            name += ":" + std::to_string(port);
    }
    if (strcasecmp(name.c_str(), "vesk:") == 0) {
        m_transport = new LocalTransport(this, nullptr);
        return m_status = 0;
    }
    cvnsrv::URL url;
    url.Parse(name.c_str());
    // Whatever the name contained, the connection uses https, and a user or password embedded in
    // it is dropped; logging in is left to Login.
    url.scheme = "https";
    url.userName.clear();
    url.password.clear();
    NetworkTransport* network = new NetworkTransport(this);
    m_transport = network;
    int status = network->Http().Impl()->Connect(&url);
    // The outcome of connecting is kept in the HTTP object, while this method returns 0 once the
    // transport exists.
    network->Http().SetStatus(status);
    if (status)
        DEBUG_PRINT(DBG_ERROR, "redfish::NetworkTransport: Invalid server: %s\n", url.host.c_str());
    return m_status = 0;
}

// Borrows the caller's channel, which must outlive the transport. The transport may close and
// rebuild that object in place if its handle is missing.
int Client::UseLocalServer(VESK::Channel* channel)
{
    if (m_transport)
        return m_status = -4;
    if (!channel)
        return m_status = -2;
    m_transport = new LocalTransport(this, channel);
    DEBUG_PRINT(DBG_DETAIL, "redfish::Client::UseLocalServer: Using existing channel\n");
    return m_status = 0;
}

// Refuses with -4 while a token is held, so one session has to be logged out before the next
// begins. The transport stores the credentials first, since its Login reads them from there.
int Client::Login(CVNSRV_CREDENTIALS* credentials)
{
    if (!m_transport)
        return m_status = -11;
    if (!m_authToken.empty())
        return m_status = -4;
    if (!credentials)
        return m_status = -2;
    int result = m_transport->UseCredentials(credentials);
    if (result == 0)
        result = m_transport->Login();
    if (result == 0) {
        if (m_authToken.empty())
            DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Login: No AuthToken generated\n");
        else
            DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Login: AuthToken = (hidden)\n");
        if (!m_sessionLocation.empty())
            DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Login: Location  = %s\n", m_sessionLocation.c_str());
    }
    return m_status = result;
}

int Client::Login(const char* userName, const char* password)
{
    if (!m_transport)
        return m_status = -11;
    if (!m_authToken.empty())
        return m_status = -4;
    // An empty password is allowed, but a null one is not.
    if (!userName || !*userName || !password)
        return m_status = -2;
    DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Login: UserName = %s\n", userName);
    DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Login: Password = (hidden)\n");
    CVNSRV_CREDENTIALS credentials;
    credentials.Type = CVNSRV_CRED_USER_PASSWORD;
    credentials.UserName = const_cast<char*>(userName);
    credentials.Password = const_cast<char*>(password);
    int result = Login(&credentials);
    SecureZeroMemory(&credentials, sizeof credentials); // borrowed pointers only
    return result;
}

// Splits at the first colon, so a password may contain colons but a user name may not: "admin:a:b"
// gives user "admin" and password "a:b".
int Client::Login(const char* userColonPassword)
{
    if (!userColonPassword || !*userColonPassword)
        return m_status = -2;
    const char* colon = std::strchr(userColonPassword, ':');
    if (!colon)
        return m_status = -2;
    std::string user(userColonPassword, static_cast<size_t>(colon - userColonPassword));
    std::string password(colon + 1);
    int result = Login(user.c_str(), password.c_str());
    wipe(password);
    return result;
}

// Adopts an existing session without contacting the server. The location may be null but not
// empty; without it, a later Logout cannot delete the session and reports CVNSRV_E_NOT_SUPPORTED.
int Client::UseAuthToken(const char* token, const char* location)
{
    if (!m_transport)
        return m_status = -11;
    if (!m_authToken.empty())
        return m_status = -4;
    if (!token || !*token || (location && !*location))
        return m_status = -2;
    m_authToken = token;
    m_sessionLocation = location ? location : "";
    m_ownsSession = false;
    return m_status = 0;
}

// Sends a prepared request and modifies its headers, and on a redirect its path. The response is
// cleared before any check, so an early error never leaves an older answer in it.
int Client::Transaction(Request* request, Response* response)
{
    if (response)
        response->Clear();
    if (!m_transport)
        return m_status = -11;
    if (!request || !response)
        return m_status = -2;
    DEBUG_PRINT(DBG_DETAIL, "redfish::Client::Transaction: %s %s\n", request->method.c_str(), request->path.c_str());
    if (!m_authToken.empty())
        request->headers.AddHeader("X-Auth-Token", m_authToken.c_str(), true);
    if (!m_omitODataVersion)
        request->headers.AddHeader("OData-Version", "4.0", true);
    int result = m_transport->Transaction(request, response);
    response->result = result;
    // One redirect is followed, and only if Location is an absolute URL. Just its path is used, so
    // the same request goes to the same server again; a second 308 falls through to the status
    // check.
    if (result == 0 && response->status == 308) {
        bool absolute = false;
        std::string path = PathOfAbsoluteUrl(response->headers.GetHeader("Location"), &absolute);
        if (absolute) {
            request->path = path;
            DEBUG_PRINT(DBG_INFO, "redfish::Client::Transaction: Redirect to %s\n", path.c_str());
            response->Clear();
            result = m_transport->Transaction(request, response);
            response->result = result;
        }
    }
    // The exchange worked but the server did not accept the request. A 404 returns -12 while
    // response still holds the status and body for the caller to inspect.
    if (result == 0 && (response->status < 200 || response->status > 299))
        result = -12;
    response->result = result;
    return m_status = result;
}

int Client::Transaction(const char* method, const char* path, const cvnsrv::HttpHeaders* headers, const char* body,
                        size_t length, Response* response)
{
    if (response)
        response->Clear();
    if (!m_transport)
        return m_status = -11;
    if (!method || !*method || !path || !*path)
        return m_status = -2;
    // Body and length must agree: either null with 0, or non-null with a non-zero length.
    if ((body == nullptr) != (length == 0))
        return m_status = -2;
    if (!response)
        return m_status = -2;
    Request request;
    request.method = method;
    request.path = path;
    if (headers)
        request.headers.MergeHeaders(headers);
    if (body) {
        request.body.assign(body, length);
        // Bare LF line ends become CR LF only when the caller described no content type or
        // encoding and the body has no CR at all, so typed or already converted data is left
        // alone. A login body is unaffected, because jsonString escapes its newlines.
        if (!request.headers.HasHeader("Content-Type") && !request.headers.HasHeader("Content-Encoding") &&
            request.body.find('\n') != std::string::npos && request.body.find('\r') == std::string::npos) {
            std::string converted;
            converted.reserve(request.body.size() + 16);
            for (char c : request.body) {
                if (c == '\n')
                    converted += '\r';
                converted += c;
            }
            request.body.swap(converted);
        }
        if (!request.headers.HasHeader("Content-Type"))
            request.headers.AddHeader("Content-Type", "application/json", false);
        // Has to follow the conversion, which changes the size: "{\n}" grows from 3 bytes to 4.
        request.headers.AddHeader("Content-Length", std::to_string(request.body.size()).c_str(), true);
    }
    int result = Transaction(&request, response);
    // The body may be a login request with a password in it.
    wipe(request.body);
    return result;
}

// Token and location are forgotten even if the server refuses the logout, so a new Login is
// possible afterwards. They are cleared last because the transport needs both for its DELETE.
int Client::Logout()
{
    if (!m_transport)
        return m_status = -11;
    int result = m_transport->Logout();
    m_authToken.clear();
    m_sessionLocation.clear();
    return m_status = result;
}

// Returns the Client to a state in which SetServerName is accepted again. Unlike the destructor,
// it logs out whatever m_ownsSession says.
void Client::Reset()
{
    if (m_transport)
        Logout();
    delete m_transport;
    m_transport = nullptr;
    m_status = -1;
    m_ownsSession = true;
    m_omitODataVersion = false;
}

} // namespace redfish
