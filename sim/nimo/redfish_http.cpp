// HTTP requests and replies as the Redfish service reads and writes them.
#include "redfish.h"
#include "redfish_p.h"
#include "crypto.h"
#include "virtualmedia.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace nimo
{

// Turns raw request text into an HttpRequest and an HttpResponse back into text, and builds the
// JSON error body that other replies start from. parseHttpRequest works on text already held in
// full and fills method, path, query, headers and body in that order; its body step relies on
// header to find Content-Length. Header names compare without regard to case, the first match
// wins, and a missing header reads as an empty string.
std::string HttpRequest::header(const std::string& name) const
{
    std::string n = lower(name);
    for (const auto& h : headers)
        if (lower(h.first) == n)
            return h.second;
    return {};
}

std::string reasonPhrase(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    // An unlisted code still gives a complete status line, for example "HTTP/1.1 418 Status".
    default:
        return "Status";
    }
}

std::string HttpResponse::text() const
{
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers)
    {
        s += h.first + ": " + h.second + "\r\n";
        hasLength = hasLength || lower(h.first) == "content-length";
    }
    // A Content-Length set by the caller is kept and not sent twice. Otherwise it is the size of
    // the body even when headOnly holds the body back, as a HEAD reply announces the length a GET
    // would have.
    if (!hasLength)
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    if (!headOnly)
        s += body;
    return s;
}

bool parseHttpRequest(const std::string& text, HttpRequest& req, std::string& error)
{
    size_t pos = 0;
    // Reads one line and moves pos past it, accepting "\r\n" as well as a bare "\n". For "Host:
    // a\r\nX" it yields "Host: a" and leaves pos at 9. The last line needs no line end.
    auto line = [&](std::string& out)
    {
        if (pos >= text.size())
            return false;
        size_t e = text.find('\n', pos);
        if (e == std::string::npos)
            e = text.size();
        out = text.substr(pos, e - pos);
        if (!out.empty() && out.back() == '\r')
            out.pop_back();
        pos = e < text.size() ? e + 1 : e;
        return true;
    };
    std::string first;
    if (!line(first))
    {
        error = "empty request";
        return false;
    }
    std::istringstream rl(first);
    std::string version;
    rl >> req.method >> req.target >> version;
    // Any 1.x version passes, so "HTTP/1.0" is accepted and "HTTP/2" is refused.
    if (req.method.empty() || req.target.empty() || version.rfind("HTTP/1.", 0) != 0)
    {
        error = "malformed request line";
        return false;
    }
    for (auto& c : req.method)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // "/a?b=1" splits into path "/a" and query "b=1"; without a '?', npos makes the path the whole
    // target.
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    std::string h;
    bool ended = false;
    while (line(h))
    {
        if (h.empty())
        {
            ended = true;
            break;
        }
        // Only the first colon separates, so a value such as "host:8080" stays whole.
        size_t c = h.find(':');
        if (c == std::string::npos)
        {
            error = "header line without colon";
            return false;
        }
        req.headers.emplace_back(trim(h.substr(0, c)), trim(h.substr(c + 1)));
    }
    if (!ended && pos < text.size())
    {
        error = "headers not terminated";
        return false;
    }
    req.body = text.substr(std::min(pos, text.size()));
    std::string cl = req.header("Content-Length");
    if (!cl.empty())
    {
        char* end = nullptr;
        unsigned long n = std::strtoul(cl.c_str(), &end, 10);
        // Refuses a value without a number and one with text after it: for "12x" the parse stops
        // at the 'x'.
        if (end == cl.c_str() || *end)
        {
            error = "invalid Content-Length";
            return false;
        }
        // Cuts off bytes beyond the announced length: 10 bytes with a length of 4 keep the first
        // 4. A body shorter than announced is kept as it is, with no error.
        if (n < req.body.size())
            req.body.resize(n);
    }
    return true;
}

// The message appears twice, directly under "error" and as the entry in its extended info.
// successMessage parses this body and reuses that entry, so the member names have to stay in step
// with it.
HttpResponse errorResponse(int status, const std::string& messageId, const std::string& message,
                           const std::vector<std::string>& args)
{
    Json::Value info;
    info["@odata.type"] = "#Message.v1_1_1.Message";
    info["MessageId"] = messageId;
    info["Message"] = message;
    // Made an array from the start, so that a message without arguments shows [] instead of null.
    Json::Value a(Json::arrayValue);
    for (const auto& s : args)
        a.append(s);
    info["MessageArgs"] = a;
    info["Severity"] = status >= 500 ? "Critical" : "Warning";
    info["Resolution"] = "None.";
    Json::Value err;
    err["error"]["code"] = messageId;
    err["error"]["message"] = message;
    err["error"]["@Message.ExtendedInfo"].append(info);
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.headers.emplace_back("OData-Version", "4.0");
    r.body = compact(err);
    return r;
}

} // namespace nimo
