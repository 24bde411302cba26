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
const qint64 kReadPiece = 16384;
const int kEvpPkeyRsa = 6; // EVP_PKEY_RSA
const char kMarker[8] = {'Z', 'K', 'I', 'M', 'A', 'G', 'E', '\0'};

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Releases what the check made, whatever its outcome.
struct CVerifyResources
{
    rsa_st* rsa = nullptr;
    evp_pkey_st* pkey = nullptr;
    evp_md_ctx_st* mdctx = nullptr;
    ~CVerifyResources()
    {
        if (mdctx && CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free)
            CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free(mdctx);
        if (pkey && CGlobal::g_OpenSSL_fptr_EVP_PKEY_free)
            CGlobal::g_OpenSSL_fptr_EVP_PKEY_free(pkey); // also frees the RSA key it holds
        else if (rsa && CGlobal::g_OpenSSL_fptr_RSA_free)
            CGlobal::g_OpenSSL_fptr_RSA_free(rsa);
    }
};

} // namespace

bool CGlobal::verifyHashSignature(QString file, QString signatureFile, QString keyFile,
                                  bool subjectPublicKeyInfo)
{
    WYN_INFO(QString("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                 .arg(file, signatureFile));
    CVerifyResources res;

    if (!g_OpenSSL_fptr_RSA_new)
    {
        WYN_ERROR(QStringLiteral("OpenSSL RSA_new function pointer is  NULL"));
        return false;
    }
    res.rsa = g_OpenSSL_fptr_RSA_new();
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
    fptr_PEM_read_RSA reader =
        subjectPublicKeyInfo ? g_OpenSSL_fptr_PEM_read_RSA_PUBKEY : g_OpenSSL_fptr_PEM_read_RSAPublicKey;
    if (!reader)
    {
        fclose(keyStream);
        WYN_ERROR(subjectPublicKeyInfo
                      ? QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")
                      : QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"));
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
    if (g_OpenSSL_fptr_RSA_free)
        g_OpenSSL_fptr_RSA_free(res.rsa);
    res.rsa = key;

    if (!g_OpenSSL_fptr_EVP_PKEY_new)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_PKEY_new function pointer is NULL"));
        return false;
    }
    res.pkey = g_OpenSSL_fptr_EVP_PKEY_new();
    if (!res.pkey)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP_PKEY structure"));
        return false;
    }
    if (!g_OpenSSL_fptr_EVP_PKEY_assign)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL"));
        return false;
    }
    if (g_OpenSSL_fptr_EVP_PKEY_assign(res.pkey, kEvpPkeyRsa, res.rsa) != 1)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP_PKEY structure"));
        return false;
    }
    res.rsa = nullptr; // owned by the EVP key now

    if (!g_OpenSSL_fptr_EVP_MD_CTX_create)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL"));
        return false;
    }
    res.mdctx = g_OpenSSL_fptr_EVP_MD_CTX_create();
    if (!res.mdctx)
    {
        WYN_ERROR(QStringLiteral("Unable to initialize EVP context"));
        return false;
    }
    if (!g_OpenSSL_fptr_EVP_sha512)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL"));
        return false;
    }
    int rc = 0;
    if (g_OpenSSL_fptr_EVP_DigestVerifyInit)
    {
        rc = g_OpenSSL_fptr_EVP_DigestVerifyInit(res.mdctx, nullptr, g_OpenSSL_fptr_EVP_sha512(), nullptr,
                                                 res.pkey);
    }
    else if (g_OpenSSL_fptr_EVP_DigestInit)
    {
        rc = g_OpenSSL_fptr_EVP_DigestInit(res.mdctx, g_OpenSSL_fptr_EVP_sha512(), nullptr);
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

    QFile signature(signatureFile);
    if (!signature.open(QIODevice::ReadOnly))
    {
        WYN_ERROR(QString("Error opening the hash signature file at %1").arg(signatureFile));
        return false;
    }
    const QByteArray whole = signature.readAll();
    signature.close();
    const int markerAt = whole.indexOf(QByteArray(kMarker, sizeof kMarker));
    const QByteArray textPart = markerAt >= 0 ? whole.left(markerAt) : whole;
    const QByteArray header = markerAt >= 0 ? whole.mid(markerAt) : QByteArray();

    if (!g_OpenSSL_fptr_EVP_DigestUpdate)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL"));
        return false;
    }
    if (g_OpenSSL_fptr_EVP_DigestUpdate(res.mdctx, header.constData(), static_cast<size_t>(header.size())) !=
        1)
    {
        WYN_ERROR(QStringLiteral("Failed to hash the data"));
        return false;
    }

    QFile checked(file);
    if (!checked.open(QIODevice::ReadOnly))
    {
        WYN_ERROR(QString("Error in opening %1").arg(file));
        return false;
    }
    // Bytes past what the signature covers would go unchecked, so such a file
    // is refused outright.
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
        piece = checked.read(qMin(kReadPiece, kSignedFileLimit - fed));
        if (piece.isEmpty())
            break;
        if (g_OpenSSL_fptr_EVP_DigestUpdate(res.mdctx, piece.constData(),
                                            static_cast<size_t>(piece.size())) != 1)
        {
            WYN_ERROR(QStringLiteral("Failed to hash the data"));
            return false;
        }
        fed += piece.size();
    }
    if (fed >= kSignedFileLimit && !checked.atEnd() && !checked.read(1).isEmpty())
    {
        WYN_ERROR(QString("File %1 is larger than the %2 bytes that a signature covers")
                      .arg(file)
                      .arg(kSignedFileLimit));
        return false;
    }
    checked.close();

    QByteArray encoded;
    const int labelAt = textPart.indexOf("Signature: ");
    const int endLabelAt = textPart.lastIndexOf("Fingerprint Length");
    if (labelAt >= 0 && endLabelAt >= 0)
    {
        const int start = labelAt + 11;
        const int end = endLabelAt - 1;
        for (int i = start; i < end; ++i)
        {
            if (isBase64Char(textPart.at(i)))
                encoded.append(textPart.at(i));
        }
    }
    unsigned long sigLen = 0;
    unsigned char* sig =
        encoded.isEmpty()
            ? nullptr
            : base64Decode(encoded.constData(), static_cast<unsigned long>(encoded.size()), &sigLen);
    static const unsigned char kNoSignature = 0;
    const unsigned char* sigBytes = sig ? sig : &kNoSignature;

    bool valid = false;
    if (g_OpenSSL_fptr_EVP_DigestVerifyFinal)
    {
        valid = g_OpenSSL_fptr_EVP_DigestVerifyFinal(res.mdctx, sigBytes, sigLen) == 1;
        if (!valid)
            WYN_ERROR(QStringLiteral("EVP_DigestVerifyFinal failure"));
    }
    else if (g_OpenSSL_fptr_EVP_VerifyFinal)
    {
        valid = g_OpenSSL_fptr_EVP_VerifyFinal(res.mdctx, sigBytes, static_cast<unsigned int>(sigLen),
                                               res.pkey) == 1;
        if (!valid)
            WYN_ERROR(QStringLiteral("EVP_VerifyFinal failure"));
    }
    else
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
    }
    free(sig);
    return valid;
}
