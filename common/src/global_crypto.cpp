// CGlobal: the run-time crypto table, ciphers, encodings and URI masking.

#include "global.h"

#include "global_p.h"
#include "logger.h"

#include <QUuid>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include <mbedtls/base64.h>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

// ---------------------------------------------------------------- the table

void* CGlobal::g_openSSLHandle = nullptr;
// Each pointer in this table starts null and is filled by loadTable from the library that
// setupCryptoLibraryFunctionsFrom opens. Null means the symbol has not been found, so code that
// uses the table must test the pointer before calling through it.
CGlobal::fptr_EVP_DecryptUpdate CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate = nullptr;
CGlobal::fptr_EVP_EncryptUpdate CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate = nullptr;
CGlobal::fptr_EVP_DecryptInit_ex CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex = nullptr;
CGlobal::fptr_EVP_EncryptInit_ex CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex = nullptr;
CGlobal::fptr_EVP_aes_cbc CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc = nullptr;
CGlobal::fptr_EVP_aes_cbc CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc = nullptr;
// Holds EVP_CIPHER_CTX_init or, where the library lacks that name, EVP_CIPHER_CTX_reset. Callers
// use it the same way in both cases.
CGlobal::fptr_EVP_CIPHER_CTX_init CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init = nullptr;
// Looked up only when EVP_CIPHER_CTX_init is missing. CCipherContext reads null here as the sign
// that it must supply the context memory itself.
CGlobal::fptr_EVP_CIPHER_CTX_new CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new = nullptr;
CGlobal::fptr_EVP_VerifyFinal CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
// The symbol loaded into this slot is EVP_DigestInit_ex, and only when EVP_DigestVerifyInit is
// missing. It is paired with EVP_VerifyFinal.
CGlobal::fptr_EVP_DigestInit CGlobal::g_OpenSSL_fptr_EVP_DigestInit = nullptr;
CGlobal::fptr_EVP_DigestVerifyFinal CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
CGlobal::fptr_EVP_DigestUpdate CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate = nullptr;
CGlobal::fptr_EVP_sha512 CGlobal::g_OpenSSL_fptr_EVP_sha512 = nullptr;
CGlobal::fptr_EVP_DigestVerifyInit CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
// Filled from EVP_MD_CTX_create or, failing that, from EVP_MD_CTX_new. The matching release
// function is found in the same way, under either of two names.
CGlobal::fptr_EVP_MD_CTX_create CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create = nullptr;
CGlobal::fptr_EVP_PKEY_assign CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign = nullptr;
CGlobal::fptr_EVP_PKEY_new CGlobal::g_OpenSSL_fptr_EVP_PKEY_new = nullptr;
CGlobal::fptr_PEM_read_RSA CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey = nullptr;
CGlobal::fptr_PEM_read_RSA CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY = nullptr;
CGlobal::fptr_RSA_new CGlobal::g_OpenSSL_fptr_RSA_new = nullptr;
CGlobal::fptr_AES_cbc_encrypt CGlobal::g_OpenSSL_fptr_AES_cbc_encrypt = nullptr;
CGlobal::fptr_AES_set_key CGlobal::g_OpenSSL_fptr_AES_set_encrypt_key = nullptr;
CGlobal::fptr_AES_set_key CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key = nullptr;
CGlobal::fptr_EVP_CIPHER_CTX_free CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free = nullptr;
CGlobal::fptr_EVP_CIPHER_CTX_set_padding CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = nullptr;
CGlobal::fptr_EVP_MD_CTX_free CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free = nullptr;
CGlobal::fptr_EVP_PKEY_free CGlobal::g_OpenSSL_fptr_EVP_PKEY_free = nullptr;
CGlobal::fptr_RSA_free CGlobal::g_OpenSSL_fptr_RSA_free = nullptr;

const unsigned char CGlobal::base64_enc_map[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// Indexed by character code, with room for codes 0 to 127 only. A byte of 128 or more must be
// rejected before the lookup, or the read goes past the end.
const unsigned char CGlobal::base64_dec_map[128] = {
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 62,  127, 127, 127, 63,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  127, 127, 127, 64,  127, 127, 127, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,
    11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  127, 127, 127, 127,
    127, 127, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,
    43,  44,  45,  46,  47,  48,  49,  50,  51,  127, 127, 127, 127, 127};

namespace
{

// OpenSSL 1.0 keeps the cipher context structure public; without a
// constructor in the library, the helpers hold it themselves in a zeroed
// block larger than any version's structure and clean it up with this.
typedef int (*fptr_EVP_CIPHER_CTX_cleanup)(evp_cipher_ctx_st*);
// Stays null when the library has no such function or when contexts come from EVP_CIPHER_CTX_new,
// so ~CCipherContext tests it before the call.
fptr_EVP_CIPHER_CTX_cleanup s_cipherCtxCleanup = nullptr;
const size_t kHeldCipherContextSize = 1024;

// Both directions start CBC from this block. It is not stored with the enciphered data, so a
// change here would make the first block of existing values decipher wrongly.
const unsigned char kZeroIv[16] = {0};

// Folders searched for the crypto library, in order; Debian keeps it in its
// multiarch folder.
QStringList libraryFolders()
{
    // A folder that does not exist just yields no file names, so listing folders from several
    // distribution layouts does no harm.
    QStringList folders;
    folders << QStringLiteral("//lib64") << QStringLiteral("//usr//lib64");
#if defined(__x86_64__)
    folders << QStringLiteral("/usr/lib/x86_64-linux-gnu");
#elif defined(__aarch64__)
    folders << QStringLiteral("/usr/lib/aarch64-linux-gnu");
#elif defined(__i386__)
    folders << QStringLiteral("/usr/lib/i386-linux-gnu");
#endif
    return folders;
}

// Drops the pointers of an earlier attempt. Without this, a library that lacks an optional symbol
// would seem to have it, through an address from another library that may already be closed.
void clearTable()
{
    CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestInit = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_sha512 = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_new = nullptr;
    CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey = nullptr;
    CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY = nullptr;
    CGlobal::g_OpenSSL_fptr_RSA_new = nullptr;
    CGlobal::g_OpenSSL_fptr_AES_cbc_encrypt = nullptr;
    CGlobal::g_OpenSSL_fptr_AES_set_encrypt_key = nullptr;
    CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_free = nullptr;
    CGlobal::g_OpenSSL_fptr_RSA_free = nullptr;
    s_cipherCtxCleanup = nullptr;
}

// One attempt on an opened library. Returns false at the first required name
// that is missing, after logging it.
class CSymbolLoader
{
public:
    explicit CSymbolLoader(void* handle) : m_handle(handle) {}

    template <typename T> bool find(const char* name, T& pointer)
    {
        // Discards any older error, so that the dlerror call after dlsym can only report on this
        // lookup.
        dlerror();
        void* address = dlsym(m_handle, name);
        const char* error = dlerror();
        m_lastError = error ? QString::fromLocal8Bit(error) : QString();
        if (!address)
        {
            // dlsym can return null without an error when the symbol's own value is null. A text
            // is made up here so that the log line is not empty.
            if (m_lastError.isEmpty())
                m_lastError = QString("%1: symbol is null").arg(QString::fromLatin1(name));
            return false;
        }
        // The slot is written only on success, so a failed lookup leaves it as it was. That lets a
        // second name be tried for the same slot.
        pointer = reinterpret_cast<T>(address);
        return true;
    }

    // For symbols without an alternative name: a miss is logged as an error. Code that has a
    // fallback calls find instead and chooses its own log level.
    template <typename T> bool require(const char* name, T& pointer)
    {
        if (find(name, pointer))
            return true;
        WYN_ERROR(
            QString("Unable to find symbol %1, error is [%2]").arg(QString::fromLatin1(name), m_lastError));
        return false;
    }

    QString lastError() const { return m_lastError; }

private:
    void* m_handle;
    QString m_lastError;
};

// Fills the table from one opened library. On false the table may be partly filled, so the caller
// has to clear it before closing the handle or trying another library.
bool loadTable(void* handle)
{
    CSymbolLoader loader(handle);
    if (!loader.find("AES_set_decrypt_key", CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key))
    {
        WYN_ERROR(
            QString("Unable to find symbol AES_set_decrypt_key, error is : [%1]").arg(loader.lastError()));
        return false;
    }
    if (!loader.require("AES_set_encrypt_key", CGlobal::g_OpenSSL_fptr_AES_set_encrypt_key) ||
        !loader.require("AES_cbc_encrypt", CGlobal::g_OpenSSL_fptr_AES_cbc_encrypt) ||
        !loader.require("RSA_new", CGlobal::g_OpenSSL_fptr_RSA_new) ||
        !loader.require("PEM_read_RSA_PUBKEY", CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY) ||
        !loader.require("PEM_read_RSAPublicKey", CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey) ||
        !loader.require("EVP_PKEY_new", CGlobal::g_OpenSSL_fptr_EVP_PKEY_new) ||
        !loader.require("EVP_PKEY_assign", CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign))
        return false;

    if (!loader.find("EVP_MD_CTX_create", CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create))
    {
        WYN_INFO(QString("Unable to find symbol EVP_MD_CTX_create, [%1]").arg(loader.lastError()));
        WYN_INFO(QStringLiteral("Look for EVP_MD_CTX_new"));
        // OpenSSL 1.1 renamed this function. The new name goes into the same slot, so callers need
        // not know which library was loaded.
        if (!loader.find("EVP_MD_CTX_new", CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create))
        {
            WYN_ERROR(
                QString("Unable to find symbol EVP_MD_CTX_create, error is [%1]").arg(loader.lastError()));
            return false;
        }
    }
    if (!loader.require("EVP_sha512", CGlobal::g_OpenSSL_fptr_EVP_sha512) ||
        !loader.require("EVP_DigestUpdate", CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate))
        return false;

    // Signature checks need one of two pairs: EVP_DigestVerifyInit with EVP_DigestVerifyFinal, or
    // EVP_DigestInit_ex with EVP_VerifyFinal. After a successful load just one pair is set, and
    // code can tell which by testing the pointers for null.
    if (loader.find("EVP_DigestVerifyInit", CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit))
    {
        if (!loader.require("EVP_DigestVerifyFinal", CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal))
            return false;
    }
    else
    {
        WYN_INFO(QString("Unable to find symbol EVP_DigestVerifyInit, [%1]").arg(loader.lastError()));
        WYN_INFO(QStringLiteral("Look for EVP_DigestInit_ex"));
        if (!loader.require("EVP_DigestInit_ex", CGlobal::g_OpenSSL_fptr_EVP_DigestInit) ||
            !loader.require("EVP_VerifyFinal", CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal))
            return false;
    }

    // This lookup also decides who owns the context memory. If EVP_CIPHER_CTX_init exists,
    // EVP_CIPHER_CTX_new is not looked up and CCipherContext uses its own zeroed block. If it is
    // missing, the structure is taken to be opaque and the library's allocator is sought.
    if (!loader.find("EVP_CIPHER_CTX_init", CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init))
    {
        WYN_INFO(QString("Unable to find symbol EVP_CIPHER_CTX_init, [%1]").arg(loader.lastError()));
        WYN_INFO(QStringLiteral("Look for EVP_CIPHER_CTX_reset"));
        const bool haveReset =
            loader.find("EVP_CIPHER_CTX_reset", CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init);
        // Saved now because the next find call overwrites the loader's last error, and the message
        // below must explain the missing reset function.
        const QString resetError = loader.lastError();
        // Not finding the allocator is no failure by itself: the slot stays null and
        // CCipherContext falls back to its own block.
        if (!loader.find("EVP_CIPHER_CTX_new", CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new))
            WYN_INFO(QStringLiteral("Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"));
        if (!haveReset)
        {
            WYN_ERROR(QString("Unable to find symbol EVP_CIPHER_CTX_init, error is [%1]").arg(resetError));
            return false;
        }
    }
    if (!loader.require("EVP_EncryptInit_ex", CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex) ||
        !loader.require("EVP_DecryptInit_ex", CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex) ||
        !loader.require("EVP_aes_256_cbc", CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc) ||
        !loader.require("EVP_aes_128_cbc", CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc) ||
        !loader.require("EVP_EncryptUpdate", CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate) ||
        !loader.require("EVP_DecryptUpdate", CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate))
        return false;

    // Release functions and the padding switch.
    if (!loader.require("EVP_CIPHER_CTX_set_padding", CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding) ||
        !loader.require("EVP_PKEY_free", CGlobal::g_OpenSSL_fptr_EVP_PKEY_free) ||
        !loader.require("RSA_free", CGlobal::g_OpenSSL_fptr_RSA_free))
        return false;
    // EVP_MD_CTX_destroy is the older name of the same release function. Only when both names are
    // missing is the library refused.
    if (!loader.find("EVP_MD_CTX_free", CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free) &&
        !loader.require("EVP_MD_CTX_destroy", CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_free))
        return false;
    // A context made by the library must be released by the library, so an allocator without its
    // matching free function makes the load fail.
    if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
    {
        if (!loader.require("EVP_CIPHER_CTX_free", CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free))
            return false;
    }
    else
    {
        // The result is ignored on purpose, since the destructor skips the cleanup when the
        // pointer is null.
        loader.find("EVP_CIPHER_CTX_cleanup", s_cipherCtxCleanup);
    }
    return true;
}

// A cipher context for one operation, released when the operation ends.
class CCipherContext
{
public:
    CCipherContext()
    {
        // Chooses where the context comes from. Either allocation can fail and leave m_ctx null,
        // so users must check get() before they pass it on.
        if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
        {
            m_ctx = CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new();
        }
        else
        {
            m_held = calloc(1, kHeldCipherContextSize);
            m_ctx = static_cast<evp_cipher_ctx_st*>(m_held);
        }
    }
    ~CCipherContext()
    {
        if (m_held)
        {
            // The cleanup must run before free, because it releases what the library attached to
            // the structure and needs the block to be still there.
            if (s_cipherCtxCleanup)
                s_cipherCtxCleanup(m_ctx);
            free(m_held);
        }
        else if (m_ctx && CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
        {
            // Reached only for a context from EVP_CIPHER_CTX_new. Such a context must not be
            // passed to free, as the library allocated it.
            CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free(m_ctx);
        }
    }
    // A copy would hold the same context, and both destructors would release it.
    CCipherContext(const CCipherContext&) = delete;
    CCipherContext& operator=(const CCipherContext&) = delete;
    evp_cipher_ctx_st* get() const { return m_ctx; }

private:
    evp_cipher_ctx_st* m_ctx = nullptr;
    // Set only when this object allocated the block itself. The destructor uses it to choose
    // between free and the library's release function.
    void* m_held = nullptr;
};

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the first 2 * keyBytes digits of a key text into key. A key text
// that is shorter or holds a character that is not a digit is refused.
bool decodeKey(const char* hexKey, int keyBytes, unsigned char* key)
{
    if (!hexKey)
        return false;
    // Two digits make one byte: 64 digits for a 32-byte AES-256 key, 32 digits for a 16-byte
    // AES-128 key. Characters after those are not looked at.
    const size_t digits = static_cast<size_t>(keyBytes) * 2;
    for (size_t i = 0; i < digits; ++i)
    {
        // The scan stops at the terminator, so a short text is not read past its end. The check
        // has to come before decoding because charTohexLookup returns 0 for a character that is no
        // digit, which would turn a mistyped key into a different one.
        if (hexKey[i] == '\0' || !isHexDigit(hexKey[i]))
            return false;
    }
    // The first digit of a pair is the high half of the byte: "a5" gives 10 * 16 + 5 = 165.
    for (int i = 0; i < keyBytes; ++i)
        key[i] = static_cast<unsigned char>(CGlobal::charTohexLookup(hexKey[2 * i]) * 16 +
                                            CGlobal::charTohexLookup(hexKey[2 * i + 1]));
    return true;
}

// An empty text passes, as it has an even length and no wrong character. Callers that need data
// must check the length themselves.
bool isHexText(const QByteArray& text)
{
    if (text.size() % 2 != 0)
        return false;
    for (char c : text)
    {
        if (!isHexDigit(c))
            return false;
    }
    return true;
}

// Prepares ctx for one direction and one key size. The key pointer carries no length, and the
// library reads 32 bytes for AES-256 or 16 for AES-128, so the buffer must be at least that long.
bool initCipher(bool encrypt, bool aes256, unsigned char* key, evp_cipher_ctx_st* ctx)
{
    if (!CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init)
    {
        WYN_ERROR(QStringLiteral("OpenSSL EVP_CIPHER_CTX_init call failed"));
        return false;
    }
    // This wipes the state held in ctx, so it must come before the key is set. Running it again
    // later would lose the key.
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init(ctx);
    if (encrypt ? !CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex : !CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex)
    {
        WYN_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                          : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return false;
    }
    CGlobal::fptr_EVP_aes_cbc cipher =
        aes256 ? CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc : CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc;
    if (!cipher)
    {
        WYN_ERROR(aes256 ? QStringLiteral("OpenSSL EVP_aes_256_cbc call failed")
                         : QStringLiteral("OpenSSL EVP_aes_128_cbc call failed"));
        return false;
    }
    const int rc = encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex(ctx, cipher(), nullptr, key, kZeroIv)
                           : CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex(ctx, cipher(), nullptr, key, kZeroIv);
    // OpenSSL's init functions return 1 on success, so any other value counts as failure.
    return rc == 1;
}

// Second step after initCipher: runs the data through the cipher in one update call. The data
// should be whole 16-byte blocks, since no final call follows to deliver a partial one. The result
// is a new array that the caller frees with delete[], and null means failure, with len unchanged.
unsigned char* runWholeBlocks(bool encrypt, evp_cipher_ctx_st* ctx, unsigned char* data, int* len)
{
    // With padding off, the output is no longer than the input, so a buffer of the input's size is
    // enough. At least one byte is allocated for an empty input.
    unsigned char* out = new unsigned char[static_cast<size_t>(*len > 0 ? *len : 1)];
    CGlobal::fptr_EVP_EncryptInit_ex init =
        encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex : CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex;
    if (!init)
    {
        WYN_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                          : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
    }
    else if (init(ctx, nullptr, nullptr, nullptr, nullptr) != 1)
    {
        delete[] out;
        return nullptr;
    }
    // The helpers pad themselves; OpenSSL's padding would hold the last block
    // back for a final step that is never made.
    if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)
        CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding(ctx, 0);
    CGlobal::fptr_EVP_EncryptUpdate update =
        encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate : CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate;
    if (!update)
    {
        WYN_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptUpdate call failed")
                          : QStringLiteral("OpenSSL EVP_DecryptUpdate call failed"));
        delete[] out;
        return nullptr;
    }
    int outLen = 0;
    if (update(ctx, out, &outLen, data, *len) != 1)
    {
        delete[] out;
        return nullptr;
    }
    *len = outLen;
    return out;
}

// Serves both as the AES-256 key length in bytes and as the unit that cbcEncrypt256 pads to. The
// cipher's own block is 16 bytes, so each padded value covers an even number of cipher blocks.
const int kBlock256 = 32;
// AES-128 key length in bytes, and also the AES block size, which cbcEncrypt uses for its leading
// block and its padding.
const int kBlock128 = 16;

// Enciphers total padded bytes in CBC mode under key (AES-256 or AES-128); out gets
// the new buffer and len its length.
bool encryptPadded(bool aes256, unsigned char* key, unsigned char* padded, long total, char*& out, long& len)
{
    CCipherContext ctx;
    if (!ctx.get() || !initCipher(true, aes256, key, ctx.get()))
        return false;
    // The narrowing is sound because both callers limit the data length so that the padded total
    // still fits in an int.
    int n = static_cast<int>(total);
    out = reinterpret_cast<char*>(runWholeBlocks(true, ctx.get(), padded, &n));
    if (!out)
        return false;
    len = n;
    return true;
}

// The bytes that a hex text stands for; false when it is no whole hex text.
bool fromHexText(const QString& text, QByteArray& bytes)
{
    QByteArray digits = text.toLatin1();
    // Needed before hexDecode, which refuses an odd length but reads a wrong character as 0.
    if (!isHexText(digits))
        return false;
    // Goes in as the number of digits and comes back as the number of bytes, half as many.
    long n = digits.size();
    char* decoded = CGlobal::hexDecode(digits.data(), n);
    if (!decoded)
        return false;
    bytes = QByteArray(decoded, static_cast<int>(n));
    delete[] decoded;
    return true;
}

// The hex text of len bytes; false when encoding failed.
bool toHexText(char* bytes, long len, QString& out)
{
    char* hex = CGlobal::hexEncode(bytes, len);
    if (!hex)
        return false;
    // hexEncode has doubled len and adds no terminator, so the length must be passed on here.
    out = QString::fromLatin1(hex, static_cast<int>(len));
    delete[] hex;
    return true;
}

} // namespace

// ---------------------------------------------------------------- loading

int CGlobal::getOpenSSLLibrariesIn(const QStringList& folders, QStringList& names)
{
    // Collects bare file names, not paths. When nothing matches, the function returns 1 and leaves
    // names untouched.
    QStringList found;
    for (const QString& folder : folders)
    {
        found << QDir(folder).entryList(
            QStringList() << QStringLiteral("libcrypto.so.*") << QStringLiteral("libcrypto.so"), QDir::Files);
    }
    if (found.isEmpty())
        return 1;
    // The same name can turn up in several folders, for example where one is a link to another.
    // One entry is enough, as the library is later opened by name.
    found.removeDuplicates();
    // The order matters: setupCryptoLibraryFunctionsFrom starts at the end of the list. This is
    // text order, so libcrypto.so comes before libcrypto.so.1.1, and that before libcrypto.so.3.
    found.sort(Qt::CaseSensitive);
    names = found;
    return 0;
}

int CGlobal::getOpenSSLLibraries(QStringList& names)
{
    return getOpenSSLLibrariesIn(libraryFolders(), names);
}

// Returns 0 once a library is loaded and 1 otherwise. It must succeed before the cipher functions
// are used, because they depend on the table being filled.
int CGlobal::setupCryptoLibraryFunctions()
{
    QStringList candidates;
    if (getOpenSSLLibraries(candidates) != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system"));
        return 1;
    }
    return setupCryptoLibraryFunctionsFrom(candidates);
}

int CGlobal::setupCryptoLibraryFunctionsFrom(const QStringList& candidates)
{
    // Walks from the last name to the first, so a sorted list is tried from its highest name down,
    // and plain libcrypto.so comes after the names with a version suffix. The first library that
    // has all required symbols wins.
    for (int i = candidates.size() - 1; i >= 0; --i)
    {
        const QString name = candidates.at(i);
        clearTable();
        const QByteArray native = QFile::encodeName(name);
        // A name without a slash is resolved by the dynamic loader on its own search path, not in
        // the folder where it was listed. RTLD_LAZY leaves the library's own function references
        // to be bound on first use.
        g_openSSLHandle = dlopen(native.constData(), RTLD_LAZY);
        if (!g_openSSLHandle)
        {
            const char* error = dlerror();
            WYN_ERROR(QString("Failed opening library %1, error is [%2]")
                          .arg(name, QString::fromLocal8Bit(error ? error : "")));
            continue;
        }
        if (loadTable(g_openSSLHandle))
        {
            WYN_INFO(QString("OpenSSL library %1 on the system is going to be used").arg(name));
            // The handle stays open on success, because the pointers in the table lead into the
            // loaded library.
            return 0;
        }
        if (dlclose(g_openSSLHandle) != 0)
        {
            const char* error = dlerror();
            WYN_ERROR(QString("dlclose call failed for library %1, error is : [%2]")
                          .arg(name, QString::fromLocal8Bit(error ? error : "")));
        }
        g_openSSLHandle = nullptr;
        // Pointers set before the missing symbol was met would otherwise lead into a library that
        // has just been closed.
        clearTable();
    }
    return 1;
}

// ---------------------------------------------------------------- ciphers

bool CGlobal::evp_aes_encrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return initCipher(true, false, key, ctx);
}

bool CGlobal::evp_aes_decrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return initCipher(false, false, key, ctx);
}

bool CGlobal::evp_aes_encrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return initCipher(true, true, key, ctx);
}

bool CGlobal::evp_aes_decrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return initCipher(false, true, key, ctx);
}

// Expects a ctx prepared by one of the encrypt init functions above. It adds no padding, so data
// must already be whole blocks. The returned array belongs to the caller, who frees it with
// delete[].
unsigned char* CGlobal::evp_aes_encrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* len)
{
    return runWholeBlocks(true, ctx, data, len);
}

// Expects a ctx prepared by one of the decrypt init functions. Padding stays in the result, and
// cbcDecrypt256 strips it itself.
unsigned char* CGlobal::evp_aes_decrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* len)
{
    return runWholeBlocks(false, ctx, data, len);
}

// On entry len is the data length, and on success it is the length of the enciphered result. The
// caller frees out with delete[]. Empty data is accepted and gives one 32-byte unit of padding.
bool CGlobal::cbcEncrypt256(char* data, char* hexKey, char*& out, long& len)
{
    out = nullptr;
    // The upper limit leaves room for the largest pad of 32 bytes, so the total cannot exceed what
    // an int holds.
    if (!data || len < 0 || len > 0x7fffffffL - kBlock256)
    {
        len = 0;
        return false;
    }
    unsigned char key[kBlock256];
    if (!decodeKey(hexKey, kBlock256, key))
        return false;
    // Always padded, 1 to 32 bytes of the pad length, so that the reader can
    // tell padding from data.
    const long pad = kBlock256 - (len % kBlock256);
    // Examples: 5 bytes get a pad of 27 and a total of 32, while 32 bytes get a full pad of 32 and
    // a total of 64.
    const long total = len + pad;
    unsigned char* padded = new unsigned char[static_cast<size_t>(total)];
    // The whole buffer is filled with the pad value first. Copying the data over the front then
    // leaves just the padding behind it.
    memset(padded, static_cast<int>(pad), static_cast<size_t>(total));
    memcpy(padded, data, static_cast<size_t>(len));
    const bool ok = encryptPadded(true, key, padded, total, out, len);
    memset(key, 0, sizeof key);
    delete[] padded;
    return ok;
}

// Reverses cbcEncrypt256. On success len shrinks to the length without padding, which can be 0,
// and the caller frees out with delete[].
bool CGlobal::cbcDecrypt256(char* data, char* hexKey, char*& out, long& len)
{
    out = nullptr;
    // cbcEncrypt256 writes multiples of 32 bytes and never fewer than 32, so other lengths are
    // refused before any work is done.
    if (!data || len <= 0 || len % kBlock256 != 0 || len > 0x7fffffffL)
    {
        len = 0;
        return false;
    }
    unsigned char key[kBlock256];
    if (!decodeKey(hexKey, kBlock256, key))
        return false;
    CCipherContext ctx;
    bool ok = false;
    if (ctx.get() && evp_aes_decrypt256_init(key, ctx.get()))
    {
        int n = static_cast<int>(len);
        unsigned char* plain = evp_aes_decrypt_any_cbc(ctx.get(), reinterpret_cast<unsigned char*>(data), &n);
        if (plain)
        {
            // The final byte names the pad length. The index is valid because len was checked to
            // be at least 32.
            const unsigned char last = plain[len - 1];
            long keep = len;
            // The pad counts as genuine when its length is 1 to 32 and all of its bytes hold that
            // length. For 5 bytes of data the last byte is 27 and bytes 5 to 31 must all be 27, so
            // 5 bytes are kept. As len is at least 32, the start index cannot be negative.
            bool padded = last >= 1 && last <= kBlock256;
            for (long i = len - last; padded && i < len; ++i)
                padded = plain[i] == last;
            if (padded)
            {
                keep = len - last;
            }
            else if (last >= 1 && last <= 31)
            {
                // Values written before padding was always added.
                keep = len - last;
            }
            // One byte is allocated even when nothing is kept, so an empty value still gives a
            // non-null out, which decryptAES256 needs to tell it from a failure.
            out = new char[static_cast<size_t>(keep > 0 ? keep : 1)];
            memcpy(out, plain, static_cast<size_t>(keep));
            len = keep;
            memset(plain, 0, static_cast<size_t>(n));
            delete[] plain;
            ok = true;
        }
    }
    memset(key, 0, sizeof key);
    return ok;
}

// AES-128 counterpart with its own layout, which cbcDecrypt256 does not read. The key text must
// have at least 32 hex digits, and the caller frees out with delete[].
bool CGlobal::cbcEncrypt(char* data, char* hexKey, char*& out, long& len)
{
    out = nullptr;
    // The margin of 32 covers the leading block of 16 and a pad of up to 15 bytes.
    if (!data || len < 0 || len > 0x7fffffffL - 2 * kBlock128)
        return false;
    unsigned char key[kBlock128];
    if (!decodeKey(hexKey, kBlock128, key))
        return false;
    // The deployment engine reads this layout: a block of the pad value, the
    // data, then the pad.
    const long pad = (len % kBlock128) ? kBlock128 - (len % kBlock128) : 0;
    // For 20 bytes the pad is 12 and the total 16 + 20 + 12 = 48, with the first 16 and the last
    // 12 bytes all holding 12. For 16 bytes the pad is 0 and the total 32: a leading block of
    // zeros, then the data.
    const long total = kBlock128 + len + pad;
    unsigned char* padded = new unsigned char[static_cast<size_t>(total)];
    memset(padded, static_cast<int>(pad), static_cast<size_t>(total));
    // Skips the leading block, which keeps the pad value that memset wrote.
    memcpy(padded + kBlock128, data, static_cast<size_t>(len));
    const bool ok = encryptPadded(false, key, padded, total, out, len);
    memset(key, 0, sizeof key);
    delete[] padded;
    return ok;
}

// Turns text or hex data into hex text of the enciphered bytes. For example, "abc" is 3 bytes,
// padded to 32, and comes out as 64 digits. With dataIsHex the digits are decoded first, so the
// bytes they stand for are enciphered, not the characters.
bool CGlobal::encryptAES256(QString data, QString hexKey, QString& out, bool dataIsHex)
{
    QByteArray plain;
    if (!dataIsHex)
        plain = data.toUtf8();
    else if (!fromHexText(data, plain))
    {
        WYN_INFO(QStringLiteral("Encryption failed"));
        return false;
    }
    QByteArray key = hexKey.toUtf8();
    char* cipher = nullptr;
    // Passed by reference: the plain length goes in, and the length of the enciphered buffer comes
    // back for the hex step.
    long len = plain.size();
    if (!cbcEncrypt256(plain.data(), key.data(), cipher, len))
    {
        WYN_INFO(QStringLiteral("Encryption failed"));
        return false;
    }
    const bool encoded = toHexText(cipher, len, out);
    delete[] cipher;
    if (!encoded)
        WYN_ERROR(QStringLiteral("Failure while hex encoding the data"));
    return encoded;
}

// Takes the hex text that encryptAES256 produces. Use outputHex for binary data, because the text
// form ends at the first zero byte.
bool CGlobal::decryptAES256(QString hexData, QString hexKey, QString& out, bool outputHex)
{
    QByteArray cipher;
    if (!fromHexText(hexData, cipher))
    {
        WYN_ERROR(QStringLiteral("Failure while hex decoding the data"));
        return false;
    }
    QByteArray key = hexKey.toUtf8();
    char* plain = nullptr;
    long len = cipher.size();
    if (!cbcDecrypt256(cipher.data(), key.data(), plain, len) || !plain)
    {
        WYN_INFO(QStringLiteral("Decryption failed."));
        return false;
    }
    if (outputHex)
    {
        // The hex form covers all len bytes, zero bytes included.
        const bool encoded = toHexText(plain, len, out);
        delete[] plain;
        if (!encoded)
            WYN_INFO(QStringLiteral("Encoding data failed"));
        return encoded;
    }
    // The decrypted buffer has no terminator of its own, so the scan is bounded by len as well as
    // by a zero byte.
    long end = 0;
    while (end < len && plain[end] != '\0')
        ++end;
    // Texts are enciphered as UTF-8, so they are read back the same way.
    out = QString::fromUtf8(plain, static_cast<int>(end));
    memset(plain, 0, static_cast<size_t>(len));
    delete[] plain;
    return true;
}

// Returns 0 on success and 1 on failure, the reverse of the bool functions above. Text is taken as
// Latin-1, not UTF-8 as in encryptAES256, so an é becomes one byte here and two there.
int CGlobal::encrypt(QString data, QString& out, QString hexKey)
{
    QByteArray plain = data.toLatin1();
    if (hexKey.isEmpty())
        return 1;
    QByteArray key = hexKey.toLatin1();
    char* cipher = nullptr;
    long len = plain.size();
    if (!cbcEncrypt(plain.data(), key.data(), cipher, len))
    {
        WYN_INFO(QStringLiteral("Data encryption failed"));
        return 1;
    }
    // The leading block makes even empty data come out as 16 bytes, so a good result is at least
    // one block and a multiple of 16.
    if (len >= 1 && len % kBlock128 == 0)
    {
        WYN_INFO(QString("Data encryption success return buffer size is %1").arg(len));
        const bool encoded = toHexText(cipher, len, out);
        delete[] cipher;
        if (!encoded)
        {
            WYN_INFO(QStringLiteral("Memory allocation failed"));
            return 1;
        }
        return 0;
    }
    delete[] cipher;
    WYN_INFO(QString("Encrypted data size %1").arg(len));
    WYN_ERROR(QStringLiteral("Data encryption success but either empty string is returned or return "
                             "string size is not multiple of 16"));
    return 1;
}

// ---------------------------------------------------------------- encodings

char* CGlobal::hexEncode(char* data, long& len)
{
    // Gives two lower-case digits for each byte and doubles len. The result has no terminator, so
    // it must be used together with len, and the caller frees it with delete[].
    if (!data || len < 0)
        return nullptr;
    char* out = new char[static_cast<size_t>(2 * len > 0 ? 2 * len : 1)];
    for (long i = 0; i < len; ++i)
    {
        // Where char is signed, a byte such as 0xff would be -1, and shifting it would give a
        // negative index that hexToCharLookup rejects. The cast keeps the value at 0 to 255.
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        out[2 * i] = static_cast<char>(hexToCharLookup(byte >> 4));
        out[2 * i + 1] = static_cast<char>(hexToCharLookup(byte & 0x0f));
    }
    len *= 2;
    return out;
}

// Halves len to the number of bytes. Digits are not checked here, so "g1" decodes to 1 just like
// "01"; fromHexText checks the text first for that reason.
char* CGlobal::hexDecode(char* hex, long& len)
{
    if (!hex || len < 0 || len % 2 != 0)
        return nullptr;
    const long n = len / 2;
    char* out = new char[static_cast<size_t>(n > 0 ? n : 1)];
    for (long i = 0; i < n; ++i)
        out[i] = static_cast<char>(charTohexLookup(hex[2 * i]) * 16 + charTohexLookup(hex[2 * i + 1]));
    len = n;
    return out;
}

// Returns a character code in an int, so that -1 can mark a value outside 0 to 15.
int CGlobal::hexToCharLookup(int nibble)
{
    if (nibble < 0 || nibble > 15)
        return -1;
    return nibble < 10 ? '0' + nibble : 'a' + (nibble - 10);
}

// Accepts both letter cases. The result 0 can mean the digit '0' or no digit at all, so a caller
// that must tell them apart has to check the character beforehand.
int CGlobal::charTohexLookup(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Returns prefix followed by the encoded data as one terminated string, or null for missing or
// empty data. The prefix itself is not encoded. The buffer comes from malloc, so the caller
// releases it with free, not delete[].
char* CGlobal::base64Encode(const unsigned char* data, unsigned long len, const char* prefix)
{
    if (!data || len == 0)
        return nullptr;
    size_t needed = 0;
    // A call without a buffer only reports the size needed, terminator included: 3 bytes of data
    // need 5, for 4 characters and the terminator.
    mbedtls_base64_encode(nullptr, 0, &needed, data, len);
    if (needed == 0)
        return nullptr;
    const size_t prefixLen = prefix ? strlen(prefix) : 0;
    char* out = static_cast<char*>(malloc(prefixLen + needed + 1));
    if (!out)
        return nullptr;
    if (prefixLen)
        memcpy(out, prefix, prefixLen);
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out + prefixLen), needed + 1, &written, data,
                              len) != 0)
    {
        free(out);
        return nullptr;
    }
    // written does not count the terminator, so this index is just behind the last encoded
    // character.
    out[prefixLen + written] = '\0';
    return out;
}

// Returns the decoded bytes without a terminator, in a malloc buffer that the caller frees. outLen
// may be null, and it is left untouched on failure.
unsigned char* CGlobal::base64Decode(const char* text, unsigned long len, unsigned long* outLen)
{
    if (!text)
        return nullptr;
    size_t needed = 0;
    const int rc =
        mbedtls_base64_decode(nullptr, 0, &needed, reinterpret_cast<const unsigned char*>(text), len);
    // The sizing call normally reports a buffer that is too small, which is expected here. Only an
    // invalid character means that the text cannot be decoded.
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return nullptr;
    // Empty input needs 0 bytes but still gets a one-byte buffer, so the caller sees a length of 0
    // and not the null that means failure.
    unsigned char* out = static_cast<unsigned char*>(malloc(needed > 0 ? needed : 1));
    if (!out)
        return nullptr;
    size_t written = 0;
    if (needed > 0 &&
        mbedtls_base64_decode(out, needed, &written, reinterpret_cast<const unsigned char*>(text), len) != 0)
    {
        free(out);
        return nullptr;
    }
    if (outLen)
        *outLen = written;
    return out;
}

void CGlobal::hexDump(unsigned char* data, int len)
{
    QString line;
    // Null data or a length of 0 logs an empty line. Values are not padded to two digits, so byte
    // 10 appears as "a".
    for (int i = 0; data && i < len; ++i)
        line += QString("%1 ").arg(data[i], 0, 16);
    WYN_INFO(line);
}

// The result is 1 to 255, because a draw of 0 is thrown away and repeated.
unsigned char CGlobal::randomByte()
{
    unsigned char byte = 0;
    while (byte == 0)
        byte = static_cast<unsigned char>(rand() & 0xff);
    return byte;
}

QString CGlobal::generateUUID()
{
    // A fresh random (version 4) identifier, so that every message the
    // controller receives can be told apart.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}
