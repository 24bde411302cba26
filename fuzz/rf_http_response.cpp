// Tunnelled Redfish replies and URLs from the controller: never crash, and a
// parsed reply stays within the input.
#include "URL.h"
#include "redfish.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    redfish::Response response;
    int result = redfish::ParseHttpResponse(bytes, &response);
    // Only a parse that reports 0 is held to these rules: a body no longer than the input and at
    // least one header.
    if (result == 0 && (response.body.size() > size || response.headers.empty()))
        std::abort();
    // These lookups also run after a failed parse, so the response must stay readable in that
    // state.
    std::string etag = response.headers.GetHeader("ETag");
    std::string location = redfish::PathOfAbsoluteUrl(response.headers.GetHeader("Location"));
    (void)etag;
    (void)location;

    // The copy adds the terminating zero that the raw input lacks.
    std::string text(reinterpret_cast<const char*>(data), size);
    cvnsrv::URL url;
    if (url.Parse(text.c_str()))
    {
        if (url.port < 0 || url.port > 65535)
            std::abort();
        (void)url.ToString();
        (void)url.GetRequestPath();
    }
    (void)cvnsrv::URL::Encode(text.c_str());
    return 0;
}
