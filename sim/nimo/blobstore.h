// The controller's BLOB store: named binary objects in namespaces.
#pragma once

#include "wire.h"

#include <json/json.h>

#include <cstdio>

#include <map>
#include <set>
#include <string>

namespace nimo
{

struct Blob
{
    Bytes header; // 368 bytes as created; the ETag field follows the current tag
    Bytes data;
    std::string etag;
    bool finalized = false;
    // A conditional write in progress: the host sends every chunk with the
    // if-match and new ETag of the first, so the chunk that continues where the
    // last one ended is taken although the tag has moved on already.
    bool writing = false;
    std::string writeIfMatch, writeNewEtag;
    size_t writeNext = 0;
};

class CBlobStore
{
public:
    static constexpr size_t kMaxSize = 32u * 1024 * 1024;

    void addNamespace(const std::string& ns) { m_blobs[ns]; }
    bool hasNamespace(const std::string& ns) const { return m_blobs.count(ns) != 0; }

    // Each returns a command status of the BLOB command (wire.h).
    uint32_t create(const std::string& ns, const std::string& key, const Bytes& header,
                    const std::string& ifNoneMatch);
    uint32_t write(const std::string& ns, const std::string& key, const std::string& ifMatch, uint32_t offset,
                   const uint8_t* data, size_t len, const std::string& newEtag);
    uint32_t info(const std::string& ns, const std::string& key, Bytes& header, uint32_t& length) const;
    uint32_t read(const std::string& ns, const std::string& key, const std::string& ifMatch, uint32_t offset,
                  uint32_t len, Bytes& out) const;
    uint32_t remove(const std::string& ns, const std::string& key, const std::string& ifMatch);
    uint32_t finalize(const std::string& ns, const std::string& key, const std::string& ifMatch);
    uint32_t names(const std::string& ns, std::vector<std::string>& out) const;

    // Used by the Redfish tunnel for its response entries.
    void put(const std::string& ns, const std::string& key, const Bytes& data);
    const Blob* find(const std::string& ns, const std::string& key) const;

    static Bytes defaultHeader();
    // The store as the dump's JSON document ("blobs.json").
    bool writeJson(FILE* out) const;

private:
    // The entry, or null with status saying why: no namespace, no key, or
    // (when ifMatch is given) another ETag.
    const Blob* lookup(const std::string& ns, const std::string& key, uint32_t& status,
                       const std::string& ifMatch = std::string()) const;
    Blob* lookup(const std::string& ns, const std::string& key, uint32_t& status,
                 const std::string& ifMatch = std::string());
    static bool etagMatches(const Blob& b, const std::string& ifMatch);

    std::map<std::string, std::map<std::string, Blob>> m_blobs;
};

} // namespace nimo
