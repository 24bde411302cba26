/*
 * Keeps BLOBs in memory by namespace and key, each with a header, an entity tag, its data and a
 * finalized flag. Callers create an entry, write it in chunks and finalize it, after which writes
 * are refused; put stores a whole BLOB in one step. The other operations by key go through lookup,
 * which settles the status code for a missing namespace, a missing key or a tag mismatch. The tag
 * is held both in the entry and in its header, and the two must change together. writeJson dumps
 * the whole store as JSON.
 */
#include "blobstore.h"

#include <algorithm>
#include <cstdio>

namespace nimo
{

// The tag field starts where the 32-byte encoding field at 68 ends, and its 64 bytes run up to the
// creator field at 164.
static constexpr size_t kHdrEtag = 100;

Bytes CBlobStore::defaultHeader()
{
    Bytes h(kBlobHeaderSize, 0);
    h[0] = 2;
    putText(h, 4, 64, "application/json");
    putText(h, 68, 32, "identity");
    putText(h, kHdrEtag, 64, "00000000");
    putText(h, 164, 64, "vorodovev");
    putText(h, 228, 140, "none");
    return h;
}

// An empty condition or "*" accepts any tag; otherwise the text must be equal.
bool CBlobStore::etagMatches(const Blob& b, const std::string& ifMatch)
{
    return ifMatch.empty() || ifMatch == "*" || ifMatch == b.etag;
}

// Checks run from namespace to key to tag, and the first failure sets the status. The pointer
// leads into the store itself, so it must not be used after the entry is removed.
const Blob* CBlobStore::lookup(const std::string& ns, const std::string& key, uint32_t& status,
                               const std::string& ifMatch) const
{
    auto n = m_blobs.find(ns);
    if (n == m_blobs.end())
    {
        status = kBlobInvalidNamespace;
        return nullptr;
    }
    auto b = n->second.find(key);
    if (b == n->second.end())
    {
        status = kBlobNotFound;
        return nullptr;
    }
    if (!etagMatches(b->second, ifMatch))
    {
        status = kBlobPrecondition;
        return nullptr;
    }
    status = kBlobOk;
    return &b->second;
}

Blob* CBlobStore::lookup(const std::string& ns, const std::string& key, uint32_t& status,
                         const std::string& ifMatch)
{
    // Casting the const away is sound because this overload runs only on a non-const store.
    return const_cast<Blob*>(static_cast<const CBlobStore*>(this)->lookup(ns, key, status, ifMatch));
}

// Never adds a namespace. An existing key is refused only if ifNoneMatch is "*" or equals its tag;
// an empty condition replaces the entry, even a finalized one.
uint32_t CBlobStore::create(const std::string& ns, const std::string& key, const Bytes& header,
                            const std::string& ifNoneMatch)
{
    auto n = m_blobs.find(ns);
    if (n == m_blobs.end())
        return kBlobInvalidNamespace;
    if (key.empty())
        return kBlobInvalidArgument;
    auto b = n->second.find(key);
    if (b != n->second.end() && !ifNoneMatch.empty() && (ifNoneMatch == "*" || ifNoneMatch == b->second.etag))
        return kBlobExists;
    // Creating an existing entry starts it over, as a rewrite of the same key does.
    Blob blob;
    blob.header = header;
    // Pads a short header with zeros and cuts a long one, so the stored size is fixed.
    blob.header.resize(kBlobHeaderSize, 0);
    blob.etag = getText(blob.header, kHdrEtag, 64);
    n->second[key] = std::move(blob);
    return kBlobOk;
}

uint32_t CBlobStore::write(const std::string& ns, const std::string& key, const std::string& ifMatch,
                           uint32_t offset, const uint8_t* data, size_t len, const std::string& newEtag)
{
    uint32_t st;
    // No tag is passed, because a later chunk may carry an if-match that the first chunk has
    // already made stale.
    Blob* b = lookup(ns, key, st);
    if (!b)
        return st;
    // With tag A, a first chunk of 100 bytes at 0 with if-match A and new tag B leaves tag B and
    // writeNext 100. The next chunk still says if-match A, and passes only with the same two tags
    // and offset 100.
    bool continues = b->writing && ifMatch == b->writeIfMatch && newEtag == b->writeNewEtag &&
                     size_t(offset) == b->writeNext;
    if (!continues && !etagMatches(*b, ifMatch))
        return kBlobPrecondition;
    if (b->finalized)
        return kBlobFinalized;
    // An offset equal to the current size appends; a larger one would leave a gap and is refused.
    if (len > kBlobChunk || offset > b->data.size())
        return kBlobInvalidArgument;
    if (size_t(offset) + len > kMaxSize)
        return kBlobTooLarge;
    // Grows only: rewriting bytes inside the data never shortens it.
    if (offset + len > b->data.size())
        b->data.resize(offset + len);
    // A zero-length write may come with a null pointer, which memcpy must not be given.
    if (len)
        std::memcpy(b->data.data() + offset, data, len);
    if (!newEtag.empty())
    {
        b->etag = newEtag;
        // Keeps the header's copy of the tag in step, since info returns the header.
        putText(b->header, kHdrEtag, 64, newEtag);
    }
    // Only a write whose if-match the new tag no longer satisfies needs the
    // allowance for its later chunks.
    b->writing = !ifMatch.empty() && ifMatch != "*" && !newEtag.empty() && newEtag != ifMatch;
    b->writeIfMatch = b->writing ? ifMatch : std::string();
    b->writeNewEtag = b->writing ? newEtag : std::string();
    b->writeNext = size_t(offset) + len;
    return kBlobOk;
}

// Takes no tag condition, so a caller can learn the current tag from the header.
uint32_t CBlobStore::info(const std::string& ns, const std::string& key, Bytes& header,
                          uint32_t& length) const
{
    uint32_t st;
    const Blob* b = lookup(ns, key, st);
    if (!b)
        return st;
    header = b->header;
    length = uint32_t(b->data.size());
    return kBlobOk;
}

uint32_t CBlobStore::read(const std::string& ns, const std::string& key, const std::string& ifMatch,
                          uint32_t offset, uint32_t len, Bytes& out) const
{
    uint32_t st;
    const Blob* b = lookup(ns, key, st, ifMatch);
    if (!b)
        return st;
    if (len > kBlobChunk || offset > b->data.size())
        return kBlobInvalidArgument;
    // A read past the end is shortened: 50 bytes asked at offset 90 of 100 give 10, and offset 100
    // gives an empty result with kBlobOk.
    size_t n = std::min<size_t>(len, b->data.size() - offset);
    out.assign(b->data.begin() + offset, b->data.begin() + offset + n);
    return kBlobOk;
}

uint32_t CBlobStore::remove(const std::string& ns, const std::string& key, const std::string& ifMatch)
{
    uint32_t st;
    if (!lookup(ns, key, st, ifMatch))
        return st;
    // The lookup has proved that the namespace exists, so the index operator cannot add an empty
    // one here.
    m_blobs[ns].erase(key);
    return kBlobOk;
}

// Repeating it is harmless. It blocks later writes, but not remove, create or put on the same key.
uint32_t CBlobStore::finalize(const std::string& ns, const std::string& key, const std::string& ifMatch)
{
    uint32_t st;
    Blob* b = lookup(ns, key, st, ifMatch);
    if (!b)
        return st;
    b->finalized = true;
    return kBlobOk;
}

uint32_t CBlobStore::names(const std::string& ns, std::vector<std::string>& out) const
{
    auto n = m_blobs.find(ns);
    if (n == m_blobs.end())
        return kBlobInvalidNamespace;
    out.clear();
    for (const auto& kv : n->second)
        out.push_back(kv.first);
    return kBlobOk;
}

// Unlike create, adds a missing namespace and replaces any entry without conditions or size
// checks. The tag equals the one in the default header.
void CBlobStore::put(const std::string& ns, const std::string& key, const Bytes& data)
{
    Blob b;
    b.header = defaultHeader();
    b.etag = "00000000";
    b.data = data;
    m_blobs[ns][key] = std::move(b);
}

// Null stands for a missing namespace and a missing key alike, as the status is dropped.
const Blob* CBlobStore::find(const std::string& ns, const std::string& key) const
{
    uint32_t st;
    return lookup(ns, key, st);
}

// Three bytes become four characters, and a shorter rest is padded: "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==".
static std::string base64(const uint8_t* b, size_t n)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3)
    {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += t[(v >> 6) & 63];
        s += t[v & 63];
    }
    if (i + 1 == n)
    {
        uint32_t v = b[i] << 16;
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += "==";
    }
    else if (i + 2 == n)
    {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += t[(v >> 6) & 63];
        s += '=';
    }
    return s;
}

// Well-formed UTF-8, so that the text can stand in a JSON string as it is.
static bool isUtf8(const Bytes& b)
{
    for (size_t i = 0; i < b.size();)
    {
        uint8_t c = b[i];
        // The lead byte tells how many continuation bytes follow: 0xC3 >> 5 is 6, so one; 0xE2 >>
        // 4 is 14, so two. The 9 marks a byte that cannot lead.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        // Refuses a sequence cut off by the end: a two-byte lead at index 4 of 5 bytes fails,
        // since 4 + 1 >= 5.
        if (more == 9 || i + more >= b.size() + (more ? 0 : 1))
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

static bool isText(const Bytes& b)
{
    // Lets through just the three control characters that writeJson escapes by hand; others would
    // break the JSON string.
    for (uint8_t c : b)
        if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t'))
            return false;
    return true;
}

// The dump is written piece by piece: a store holding BLOBs of many MiB must not need several
// copies of them in memory at once.
bool CBlobStore::writeJson(FILE* out) const
{
    Json::StreamWriterBuilder wb;
    // Empty indentation puts the object on one line ending in its brace, which the pop_back below
    // relies on.
    wb["indentation"] = "";
    auto quoted = [&](const std::string& s) { return Json::writeString(wb, Json::Value(s)); };
    std::fputs("{", out);
    bool firstNs = true;
    for (const auto& ns : m_blobs)
    {
        std::fprintf(out, "%s\n  %s: {", firstNs ? "" : ",", quoted(ns.first).c_str());
        firstNs = false;
        bool firstBlob = true;
        for (const auto& kv : ns.second)
        {
            const Blob& b = kv.second;
            Json::Value e;
            e["Size"] = Json::UInt64(b.data.size());
            e["ETag"] = b.etag;
            e["ContentType"] = getText(b.header, 4, 64);
            e["ContentEncoding"] = getText(b.header, 68, 32);
            e["Creator"] = getText(b.header, 164, 64);
            e["Finalized"] = b.finalized;
            std::string meta = Json::writeString(wb, e);
            meta.pop_back(); // the closing brace; the data members follow
            std::fprintf(out, "%s\n    %s: %s,\"Base64\":\"", firstBlob ? "" : ",", quoted(kv.first).c_str(),
                         meta.c_str());
            firstBlob = false;
            // A multiple of three, so only the last piece can carry padding and the pieces join
            // into one valid Base64 string; 49152 bytes give 65536 characters.
            constexpr size_t kPiece = 3 * 16384;
            for (size_t off = 0; off < b.data.size(); off += kPiece)
            {
                std::string piece = base64(b.data.data() + off, std::min(kPiece, b.data.size() - off));
                std::fwrite(piece.data(), 1, piece.size(), out);
            }
            std::fputs("\"", out);
            // The text is copied almost raw, so both tests must pass; empty data passes and gives
            // an empty Text.
            if (isText(b.data) && isUtf8(b.data))
            {
                std::fputs(",\"Text\":\"", out);
                std::string piece;
                for (size_t i = 0; i < b.data.size(); ++i)
                {
                    uint8_t c = b.data[i];
                    if (c == '"' || c == '\\')
                        piece += '\\', piece += char(c);
                    else if (c == '\n')
                        piece += "\\n";
                    else if (c == '\r')
                        piece += "\\r";
                    else if (c == '\t')
                        piece += "\\t";
                    else
                        piece += char(c);
                    if (piece.size() >= 65536)
                    {
                        std::fwrite(piece.data(), 1, piece.size(), out);
                        piece.clear();
                    }
                }
                std::fwrite(piece.data(), 1, piece.size(), out);
                std::fputs("\"", out);
            }
            std::fputs("}", out);
        }
        // firstBlob is still true for an empty namespace, which then closes on its own line.
        std::fputs(firstBlob ? "}" : "\n  }", out);
    }
    std::fputs(firstNs ? "}\n" : "\n}\n", out);
    // The stream's error flag stays set, so one test at the end covers the earlier writes.
    return !std::ferror(out);
}

} // namespace nimo
