// Redfish client of the server library. Requests go through one transport,
// chosen once per client: the local transport (HTTP/1.1 text through the BLOB
// store's Redfish tunnel on the host channel) or the network transport (HTTPS
// with the library's HTTP client).
#pragma once

#include "Credentials.h"
#include "HTTP.h"
#include "NetSocket.h"
#include "VeskAPI.h"
#include "RetCode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace redfish {

const char* GetErrorMessage(int status);

class Request : public cvnsrv::HttpRequest {};

class Response : public cvnsrv::HttpResponse {
public:
    int result = 0; // library status of the transaction that filled it
    void Clear()
    {
        cvnsrv::HttpResponse::Clear();
        result = 0;
    }
};

// Channel status (errno style) to library status.
int VeskErrorToRedfishError(int channelStatus);
// Parses a tunnelled reply; the response's result is 0 or -3. The text's
// own buffer becomes the body: a large reply is not copied.
int ParseHttpResponse(std::string&& text, Response* response);
int ParseHttpResponse(const std::vector<uint8_t>& bytes, Response* response);
// Makes a fresh channel of the purpose in the wrapper object itself, so that
// pointers to it stay valid. The wrapper must be closed (no handle).
int CreateChannelInPlace(VESK::Channel* channel, CHANNELPURPOSE purpose);
// "a://host/path" -> "/path"; anything else unchanged.
std::string PathOfAbsoluteUrl(const std::string& location, bool* wasAbsolute = nullptr);

class Client;

class Transport {
public:
    explicit Transport(Client* client);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual int UseCredentials(CVNSRV_CREDENTIALS* credentials);
    virtual int Login();
    virtual int Logout();
    virtual bool IsOK() { return false; }
    virtual int Transaction(Request*, Response*) { return CVNSRV_E_NOT_SUPPORTED; }

    const CVNSRV_CREDENTIALS& LoadedCredentials() const { return m_credentials; }

protected:
    void ExtractSessionInfoFromLoginResponse(const Response& response);
    int SessionLogin();

    Client* m_client;
    CVNSRV_CREDENTIALS m_credentials;
};

class LocalTransport : public Transport {
public:
    // channel null: the transport's own channel, opened when needed.
    LocalTransport(Client* client, VESK::Channel* channel);
    ~LocalTransport() override;

    int UseCredentials(CVNSRV_CREDENTIALS* credentials) override;
    int Login() override;
    int Logout() override;
    bool IsOK() override;
    int Transaction(Request* request, Response* response) override;

    bool CreateChannel();
    void UseChannelToken();
    VESK::Channel* Channel() const { return m_channel; }
    static std::string CreateHttpRequest(const Request& request);

private:
    VESK::Channel m_own{nullptr, false};
    VESK::Channel* m_channel;
    bool m_channelTokenTried = false;
};

class NetworkTransport : public Transport {
public:
    explicit NetworkTransport(Client* client);

    int Login() override;
    bool IsOK() override { return m_http.GetStatus() == 0; }
    int Transaction(Request* request, Response* response) override;

    cvnsrv::HttpClient& Http() { return m_http; }

private:
    cvnsrv::HttpClient m_http;
};

class Client {
public:
    explicit Client(const char* serverName = nullptr);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int SetServerName(const char* serverName);
    int UseLocalServer(VESK::Channel* channel);
    int Login(CVNSRV_CREDENTIALS* credentials);
    int Login(const char* userName, const char* password);
    int Login(const char* userColonPassword);
    int UseAuthToken(const char* token, const char* location);
    int Transaction(Request* request, Response* response);
    int Transaction(const char* method, const char* path, const cvnsrv::HttpHeaders* headers, const char* body,
                    size_t length, Response* response);
    int Logout();
    void Reset();

    int GetStatus() const { return m_status; }
    const std::string& GetAuthToken() const { return m_authToken; }
    const std::string& GetSessionLocation() const { return m_sessionLocation; }
    bool OwnsSession() const { return m_ownsSession; }
    bool OmitODataVersion() const { return m_omitODataVersion; }
    void SetOmitODataVersion(bool omit) { m_omitODataVersion = omit; }
    Transport* GetTransport() const { return m_transport; }

protected:
    friend class Transport;
    friend class LocalTransport;
    friend class NetworkTransport;

    int m_status = -1;
    std::string m_authToken;
    std::string m_sessionLocation;
    bool m_ownsSession = true;
    bool m_omitODataVersion = false;
    Transport* m_transport = nullptr;
};

} // namespace redfish
