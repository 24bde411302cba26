// HTTP/1.1 client over plain or TLS sockets (OpenSSL BIOs, loaded at run
// time through the crypto back end). One request outstanding at a time; the
// connection is kept open between requests while the server allows it.
#pragma once

#include "Credentials.h"
#include "HTTP.h"
#include "URL.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cvnsrv {

// Largest response body the client accepts (Content-Length or chunked total).
constexpr size_t kHttpMaxBodySize = 64u * 1024u * 1024u;
// A line (status, header, chunk size) must fit one 4096-byte read.
constexpr size_t kHttpMaxLine = 4095;

// Certificate-authority files the TLS client trusts (the controller CA files by
// default); the system's CA bundle is not trusted. A server certificate none of
// them vouches for passes only when it is the one the channel pinned for the
// controller. The files are loaded once into the process's TLS context; a new
// list takes effect for the connections opened after it.
void SetTrustedCertificateFiles(const std::vector<std::string>& files);
std::vector<std::string> GetTrustedCertificateFiles();

class NetSocket {
public:
    class ImplBase {
    public:
        virtual ~ImplBase() = default;
        virtual bool IsOpen() = 0;
        virtual void Close() = 0;
        virtual int Connect(const char* host, int port, bool useTLS, CVNSRV_CREDENTIALS* credentials) = 0;
        virtual int Read(void* buffer, size_t size, size_t* received) = 0;
        virtual int ReadLine(char* buffer, size_t size, size_t* received) = 0;
        virtual int ReadLine(std::string& line) = 0;
        virtual int Write(const void* data, size_t size) = 0;
        virtual int WriteString(const char* text) = 0;
        virtual int Flush() = 0;
    };

    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    bool IsOpen() { return m_impl->IsOpen(); }
    int ReadLine(std::string& line) { return m_status = m_impl->ReadLine(line); }
    int WriteString(const char* text) { return m_status = m_impl->WriteString(text); }
    ImplBase* Impl() { return m_impl; }
    int GetStatus() const { return m_status; }
    void SetStatus(int status) { m_status = status; }

private:
    ImplBase* m_impl;
    int m_status = 0;
};

class HttpClient {
public:
    class ImplBase {
    public:
        virtual ~ImplBase() = default;
        virtual int UseCredentials(CVNSRV_CREDENTIALS* credentials) = 0;
        virtual int Connect(const URL* url) = 0;
        virtual void Close() = 0;
        virtual void AddRequestHeader(const char* name, const char* value) = 0;
        virtual int SendRequest(const HttpRequest* request) = 0;
        virtual int ReceiveResponse(HttpResponse* response) = 0;
    };

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    int UseCredentials(CVNSRV_CREDENTIALS* credentials) { return m_status = m_impl->UseCredentials(credentials); }
    ImplBase* Impl() { return m_impl; }
    int GetStatus() const { return m_status; }
    void SetStatus(int status) { m_status = status; }

private:
    ImplBase* m_impl;
    int m_status = 0;
};

} // namespace cvnsrv
