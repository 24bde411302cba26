// CGlobal: the signature check of a file against the maker's public key.

#include "global.h"

#include "global_p.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

namespace
{

// The signature covers at most this many bytes of the checked file.
const qint64 kSignedFileLimit = 33554432;
// The limit is 2048 such pieces, so digestFile hashes the largest allowed file through one small
// buffer instead of loading it whole.
const qint64 kReadPiece = 16384;
const int kEvpPkeyRsa = 6; // EVP_PKEY_RSA
// The eighth byte is a zero that belongs to the marker. The search builds its pattern with sizeof
// kMarker, because taking this as a C string would match on seven bytes only.
const char kMarker[8] = {'Z', 'K', 'I', 'M', 'A', 'G', 'E', '\0'};

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Releases what the check made, whatever its outcome.
struct CVerifyResources
{
    // The three handles start null so that a check that stops early releases only what it got as
    // far as making. Ownership of the RSA key moves: it sits here until EVP_PKEY_assign succeeds,
    // and loadPublicKey then nulls this field so that the key is not freed twice.
    rsa_st* rsa = nullptr;
    evp_pkey_st* pkey = nullptr;
    evp_md_ctx_st* mdctx = nullptr;
    ~CVerifyResources()
    {
        // The release functions are looked up at run time too, so each pointer is tested before it
        // is called.
        if (mdctx && CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free)
            CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free(mdctx);
        if (pkey && CGlobal::g_OpenSSL_fptr_EVP_PKEY_free)
            CGlobal::g_OpenSSL_fptr_EVP_PKEY_free(pkey); // also frees the RSA key it holds
        else if (rsa && CGlobal::g_OpenSSL_fptr_RSA_free)
            CGlobal::g_OpenSSL_fptr_RSA_free(rsa);
    }
};

// True when the library gave the symbol; otherwise says so with the given
// line, as every check of a loaded symbol does.
template <class Function> bool symbolLoaded(Function function, const char* message)
{
    if (function)
        return true;
    WYN_ERROR(QString::fromLatin1(message));
    return false;
}

// Reads the RSA public key from keyFile into an EVP key held by res.
bool loadPublicKey(CVerifyResources& res, const QString& keyFile, bool subjectPublicKeyInfo)
{
    if (!symbolLoaded(CGlobal::g_OpenSSL_fptr_RSA_new, "OpenSSL RSA_new function pointer is  NULL"))
        return false;
    res.rsa = CGlobal::g_OpenSSL_fptr_RSA_new();
    if (!res.rsa)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize RSA structure"));
        return false;
    }
    const QByteArray keyPath = keyFile.toLatin1();
    FILE* keyStream = fopen(keyPath.constData(), "rb");
    if (!keyStream)
    {
        WYN_ERROR(QStringLiteral("Unable to find NIMO.rsa public key file"));
        return false;
    }
    // The flag must match how the key file is written: PEM_read_RSA_PUBKEY expects a "BEGIN PUBLIC
    // KEY" block, PEM_read_RSAPublicKey a "BEGIN RSA PUBLIC KEY" block. A key of the other form is
    // not converted; the read gives null and the check fails.
    CGlobal::fptr_PEM_read_RSA reader = subjectPublicKeyInfo ? CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY
                                                             : CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey;
    if (!symbolLoaded(reader, subjectPublicKeyInfo
                                  ? "OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL"
                                  : "OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"))
    {
        // The stream is not among the things that res releases, so it is closed by hand on this
        // path and again right after the read.
        fclose(keyStream);
        return false;
    }
    // Read into a fresh object, so a failed read cannot leave a half-freed key.
    rsa_st* key = reader(keyStream, nullptr, nullptr, nullptr);
    fclose(keyStream);
    if (!key)
    {
        WYN_ERROR(QString("No public key of the expected form could be read from %1").arg(keyFile));
        return false;
    }
    if (CGlobal::g_OpenSSL_fptr_RSA_free)
        CGlobal::g_OpenSSL_fptr_RSA_free(res.rsa);
    // From here res owns the key that was read, in place of the empty one made at the top.
    res.rsa = key;

    if (!symbolLoaded(CGlobal::g_OpenSSL_fptr_EVP_PKEY_new, "OpenSSL EVP_PKEY_new function pointer is NULL"))
        return false;
    res.pkey = CGlobal::g_OpenSSL_fptr_EVP_PKEY_new();
    if (!res.pkey)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP_PKEY structure"));
        return false;
    }
    if (!symbolLoaded(CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign,
                      "OpenSSL EVP_PKEY_assign function pointer is NULL"))
        return false;
    // The assignment hands over ownership only when it returns 1, so res.rsa must keep its value
    // until that result is known.
    if (CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign(res.pkey, kEvpPkeyRsa, res.rsa) != 1)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP_PKEY structure"));
        return false;
    }
    res.rsa = nullptr; // owned by the EVP key now
    return true;
}

// Makes the digest context and starts a SHA-512 verification with the key.
bool startDigest(CVerifyResources& res)
{
    if (!symbolLoaded(CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create,
                      "OpenSSL EVP_MD_CTX_create function pointer is NULL"))
        return false;
    res.mdctx = CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create();
    if (!res.mdctx)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP context"));
        return false;
    }
    if (!symbolLoaded(CGlobal::g_OpenSSL_fptr_EVP_sha512, "OpenSSL EVP_sha512 function pointer is NULL"))
        return false;
    int rc = 0;
    // Two generations of the interface are served. DigestVerifyInit takes the key now; the plain
    // DigestInit knows only the hash, which is why finishVerify passes res.pkey to
    // EVP_VerifyFinal. Both return 1 on success, so one test of rc covers them, and its start
    // value 0 counts as failure.
    if (CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit)
    {
        rc = CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit(
            res.mdctx, nullptr, CGlobal::g_OpenSSL_fptr_EVP_sha512(), nullptr, res.pkey);
    }
    else if (CGlobal::g_OpenSSL_fptr_EVP_DigestInit)
    {
        rc = CGlobal::g_OpenSSL_fptr_EVP_DigestInit(res.mdctx, CGlobal::g_OpenSSL_fptr_EVP_sha512(), nullptr);
    }
    else
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL"));
        return false;
    }
    if (rc != 1)
    {
        WYN_ERROR(QStringLiteral("Verify init mdctx failed"));
        return false;
    }
    return true;
}

// Feeds the checked file to the digest; refuses a file longer than a
// signature covers, since its tail would go unchecked.
bool digestFile(CVerifyResources& res, const QString& file)
{
    QFile checked(file);
    if (!checked.open(QIODevice::ReadOnly))
    {
        WYN_ERROR(QString("Error in opening %1").arg(file));
        return false;
    }
    // The size is checked before hashing so that an oversized file is refused without reading 32
    // MiB first.
    if (checked.size() > kSignedFileLimit)
    {
        WYN_ERROR(QString("File %1 is larger than the %2 bytes that a signature covers")
                      .arg(file)
                      .arg(kSignedFileLimit));
        return false;
    }
    QByteArray piece;
    qint64 fed = 0;
    while (fed < kSignedFileLimit)
    {
        // The request shrinks near the limit, so fed can reach kSignedFileLimit but never pass it.
        piece = checked.read(qMin(kReadPiece, kSignedFileLimit - fed));
        if (piece.isEmpty())
            break;
        if (CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate(res.mdctx, piece.constData(),
                                                     static_cast<size_t>(piece.size())) != 1)
        {
            WYN_ERROR(QStringLiteral("Failed to hash the data"));
            return false;
        }
        fed += piece.size();
    }
    // The size was taken before the reading, and the file may have grown since. Once the limit is
    // reached, one more byte is tried: a file of exactly 33554432 bytes gives none and passes, one
    // byte more is refused.
    if (fed >= kSignedFileLimit && !checked.atEnd() && !checked.read(1).isEmpty())
    {
        WYN_ERROR(QString("File %1 is larger than the %2 bytes that a signature covers")
                      .arg(file)
                      .arg(kSignedFileLimit));
        return false;
    }
    return true;
}

// The Base64 text between "Signature: " and "Fingerprint Length", other
// characters dropped.
QByteArray encodedSignature(const QByteArray& textPart)
{
    QByteArray encoded;
    const int labelAt = textPart.indexOf("Signature: ");
    const int endLabelAt = textPart.lastIndexOf("Fingerprint Length");
    if (labelAt >= 0 && endLabelAt >= 0)
    {
        // The label is 11 characters long, its trailing space included. The end is exclusive and
        // also leaves out the character just before the closing label: with the labels at 100 and
        // 500, positions 111 to 498 are scanned. If the closing label comes first, the loop does
        // not run and the result is empty.
        const int start = labelAt + 11;
        const int end = endLabelAt - 1;
        for (int i = start; i < end; ++i)
        {
            if (isBase64Char(textPart.at(i)))
                encoded.append(textPart.at(i));
        }
    }
    return encoded;
}

// Ends the verification against the signature bytes.
bool finishVerify(CVerifyResources& res, const unsigned char* sigBytes, unsigned long sigLen)
{
    if (CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal)
    {
        // Only 1 means a matching signature. The library answers 0 for a mismatch and may answer a
        // negative value for an error, so a plain test for non-zero would accept errors.
        const bool valid = CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal(res.mdctx, sigBytes, sigLen) == 1;
        if (!valid)
            WYN_ERROR(QStringLiteral("EVP_DigestVerifyFinal failure"));
        return valid;
    }
    if (CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal)
    {
        const bool valid = CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal(
                               res.mdctx, sigBytes, static_cast<unsigned int>(sigLen), res.pkey) == 1;
        if (!valid)
            WYN_ERROR(QStringLiteral("EVP_VerifyFinal failure"));
        return valid;
    }
    WYN_ERROR(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
    return false;
}

} // namespace

// Runs in a fixed order: load the key, start the digest, hash the header, hash the file, then
// compare with the signature. The result is true only if all of these succeed; each early return
// leaves the release to the destructor of res.
bool CGlobal::verifyHashSignature(QString file, QString signatureFile, QString keyFile,
                                  bool subjectPublicKeyInfo)
{
    WYN_INFO(QString("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                 .arg(file, signatureFile));
    CVerifyResources res;
    if (!loadPublicKey(res, keyFile, subjectPublicKeyInfo) || !startDigest(res))
        return false;

    // The signature file: its text part, then the binary header that is
    // hashed ahead of the checked file.
    QFile signature(signatureFile);
    if (!signature.open(QIODevice::ReadOnly))
    {
        WYN_ERROR(QString("Error opening the hash signature file at %1").arg(signatureFile));
        return false;
    }
    const QByteArray whole = signature.readAll();
    signature.close();
    // The split is at the first marker, and the marker stays with the header, so its bytes are
    // hashed as well. Without a marker the whole content is text and the header is empty, which
    // adds nothing to the digest.
    const int markerAt = whole.indexOf(QByteArray(kMarker, sizeof kMarker));
    const QByteArray textPart = markerAt >= 0 ? whole.left(markerAt) : whole;
    const QByteArray header = markerAt >= 0 ? whole.mid(markerAt) : QByteArray();

    // digestFile calls this same pointer without testing it, so the test has to come before both
    // uses.
    if (!symbolLoaded(g_OpenSSL_fptr_EVP_DigestUpdate, "OpenSSL EVP_DigestUpdate function pointer is NULL"))
        return false;
    // A digest depends on the order of its input: the header must go in before the file, or a
    // genuine signature would not match.
    if (g_OpenSSL_fptr_EVP_DigestUpdate(res.mdctx, header.constData(), static_cast<size_t>(header.size())) !=
        1)
    {
        WYN_ERROR(QStringLiteral("Failed to hash the data"));
        return false;
    }
    if (!digestFile(res, file))
        return false;

    const QByteArray encoded = encodedSignature(textPart);
    unsigned long sigLen = 0;
    unsigned char* sig =
        encoded.isEmpty()
            ? nullptr
            : base64Decode(encoded.constData(), static_cast<unsigned long>(encoded.size()), &sigLen);
    // With no signature to compare, finishVerify still gets a valid address, so the case ends in
    // the library's ordinary refusal and its log line instead of a path of its own.
    static const unsigned char kNoSignature = 0;
    const bool valid = finishVerify(res, sig ? sig : &kNoSignature, sigLen);
    free(sig);
    return valid;
}
