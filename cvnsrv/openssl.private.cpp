/*
 * Finds an OpenSSL shared library at run time and fills one global function pointer per imported
 * name, so that the rest of the program can call OpenSSL without linking it. The import list is
 * expanded twice here, once into the pointers and once into a table that pairs each name with the
 * address of its pointer. LoadLibrary opens the library, walks that table, checks that a workable
 * set of functions was found and then initialises OpenSSL. The pointers are plain globals, so it
 * has to finish before other threads call through them.
 */
#include "openssl.private.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include "DebugPrintImpl.h"
#include "RetCode.h"
#include "global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace openssl {

#define CVNSRV_OPENSSL_DEFINE(name, opt, fallback) decltype(&::name) p_##name = nullptr;
#define CVNSRV_OPENSSL_DEFINE_T(name, opt, fallback, type) FunctionSlot<type> p_##name = nullptr;
#define CVNSRV_OPENSSL_NONE(name)
// Slots start null, which LoadLibrary relies on to tell an unresolved name. XD rows expand to
// nothing because their slot is already defined by an X row.
CVNSRV_OPENSSL_IMPORTS(CVNSRV_OPENSSL_DEFINE, CVNSRV_OPENSSL_DEFINE_T, CVNSRV_OPENSSL_NONE)

#define CVNSRV_OPENSSL_ENTRY(name, opt, fallback) {opt != 0, #name, fallback, reinterpret_cast<void **>(&p_##name)},
#define CVNSRV_OPENSSL_ENTRY_T(name, opt, fallback, type)                                                              \
    {opt != 0, #name, fallback, reinterpret_cast<void **>(&p_##name)},
#define CVNSRV_OPENSSL_ENTRY_D(name) {false, #name, nullptr, reinterpret_cast<void **>(&p_##name)},

const ImportEntry ImportTable[] = {CVNSRV_OPENSSL_IMPORTS(CVNSRV_OPENSSL_ENTRY, CVNSRV_OPENSSL_ENTRY_T,
                                                          CVNSRV_OPENSSL_ENTRY_D){false, nullptr, nullptr, nullptr}};

namespace {

// Set as soon as a library opens, before the imports are checked. It must stay open while slots
// point into it.
void *s_Library = nullptr;

// The 64-bit libssl files the dynamic linker knows, highest version first.
const char *kLocateCommand = "/sbin/ldconfig -p | grep 'x86-64.*libssl\\.so' | sed 's/^\\(.* => \\)\\(.*\\)$/\\2/' "
                             "| sort -t. -k 3 -n -r";

// Returns an open handle that the caller keeps, or null. Candidates that fail the symbol test are
// closed again.
void *locateLibrary()
{
    DEBUG_PRINT(DBG_DETAIL, "crypto::Initialize: Attempting to locate OpenSSL shared library\n");
    // Through the host-command road: a shell that hangs is killed at its time limit.
    QByteArray listing;
    void *found = nullptr;
    if (CGlobal::runProcess(QString(), QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QString::fromLatin1(kLocateCommand)}, listing,
                            CGlobal::kHostCommandTimeLimitMs)) {
        for (const QByteArray &entry : listing.split('\n')) {
            if (found)
                break;
            const QByteArray path = entry.trimmed();
            // The output ends in a newline, so split yields an empty last piece.
            if (path.isEmpty())
                continue;
            const char *line = path.constData();
            DEBUG_PRINT(DBG_DETAIL, "crypto::Initialize: Checking %s\n", line);
            void *h = ::dlopen(line, RTLD_LAZY);
            if (!h) {
                DEBUG_PRINT(DBG_DETAIL, "crypto::Initialize: Invalid file\n");
                continue;
            }
            // RAND_bytes belongs to libcrypto; dlsym on a handle also searches its dependencies,
            // so a hit shows that libcrypto came in with this libssl.
            if (!::dlsym(h, "RAND_bytes")) {
                DEBUG_PRINT(DBG_DETAIL, "crypto::Initialize: Incorrect library\n");
                ::dlclose(h);
                continue;
            }
            DEBUG_PRINT(DBG_DETAIL, "crypto::Initialize: Found OpenSSL shared library\n");
            found = h;
        }
    }
    // Hosts without ldconfig's cache: Debian's multiarch folder.
    const char *const kKnown[] = {"libssl.so.3", "/usr/lib/x86_64-linux-gnu/libssl.so.3", "libssl.so.1.1",
                                  "/usr/lib/x86_64-linux-gnu/libssl.so.1.1"};
    for (const char *name : kKnown) {
        if (found)
            break;
        void *h = ::dlopen(name, RTLD_LAZY);
        if (h && ::dlsym(h, "RAND_bytes"))
            found = h;
        else if (h)
            ::dlclose(h);
    }
    return found;
}

} // namespace

void *ResolveSymbol(const char *name)
{
    return s_Library && name ? ::dlsym(s_Library, name) : nullptr;
}

int LoadLibrary()
{
    // The unversioned name is tried first; the slower search through a shell runs only when that
    // fails.
    void *lib = ::dlopen("libssl.so", RTLD_LAZY);
    if (!lib)
        lib = locateLibrary();
    if (!lib) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Can't load the OpenSSL shared library\n");
        return CVNSRV_E_FAIL;
    }
    s_Library = lib;

    for (const ImportEntry *e = ImportTable; e->name; ++e) {
        void *address = ::dlsym(lib, e->name);
        if (!address && e->fallback)
            address = ::dlsym(lib, e->fallback);
        // Several rows may share a slot, so a failed lookup must not wipe an address that an
        // earlier row stored.
        if (address || !*e->slot)
            *e->slot = address;
    }

    if (p_OpenSSL_version)
        DEBUG_PRINT(DBG_INFO, "crypto::Initialize: Using %s\n", p_OpenSSL_version(0));
    else if (p_SSLeay_version)
        DEBUG_PRINT(DBG_INFO, "crypto::Initialize: Using %s\n", p_SSLeay_version(0));

    // The loop runs to the end before failing, so that the log names every missing required
    // function at once.
    bool failed = false;
    for (const ImportEntry *e = ImportTable; e->name; ++e) {
        if (!e->optional && !*e->slot) {
            DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Can't import %s\n", e->name);
            failed = true;
        }
    }
    if (failed)
        return CVNSRV_E_FAIL;

    // These functions changed names between OpenSSL generations, so each is optional in the table,
    // but one complete set of each kind must exist. Half of one set plus half of the other does
    // not count.
    bool pairMissing = false;
    if (!p_OPENSSL_init_ssl && !(p_SSL_library_init && p_SSL_load_error_strings)) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Must have OPENSSL_init_ssl or SSL_library_init\n");
        pairMissing = true;
    }
    if (!(p_EVP_MD_CTX_new && p_EVP_MD_CTX_free) && !(p_EVP_MD_CTX_create && p_EVP_MD_CTX_destroy)) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Must have EVP_MD_CTX new/free or create/destroy\n");
        pairMissing = true;
    }
    if (!(p_HMAC_CTX_new && p_HMAC_CTX_free) && !(p_HMAC_CTX_init && p_HMAC_CTX_cleanup)) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Must have HMAC_CTX new/free or init/cleanup\n");
        pairMissing = true;
    }
    if (!(p_EVP_CIPHER_CTX_new && p_EVP_CIPHER_CTX_free) && !(p_EVP_CIPHER_CTX_init && p_EVP_CIPHER_CTX_cleanup)) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Must have EVP_CIPHER_CTX new/free or init/cleanup\n");
        pairMissing = true;
    }
    if (!p_TLS_client_method && !p_SSLv23_client_method) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Must have TLS_client_method or SSLv23_client_method\n");
        return CVNSRV_E_FAIL;
    }
    if (pairMissing)
        return CVNSRV_E_FAIL;

    if (p_OPENSSL_init_ssl) {
        p_OPENSSL_init_ssl(0x200002, nullptr);
    } else {
        // The pair check above guarantees that both pointers are set when OPENSSL_init_ssl is
        // absent.
        p_SSL_library_init();
        p_SSL_load_error_strings();
    }
    if (p_OPENSSL_config)
        p_OPENSSL_config(nullptr);

    if (p_OPENSSL_add_all_algorithms_conf) {
        p_OPENSSL_add_all_algorithms_conf();
    } else if (p_OPENSSL_add_all_algorithms_noconf) {
        p_OPENSSL_add_all_algorithms_noconf();
    } else {
        // Reached when neither add-all function is exported. The EVP_add functions are optional
        // and need a test; the cipher and digest getters are required rows, already known to be
        // set.
        if (p_EVP_add_cipher) {
            p_EVP_add_cipher(p_EVP_des_cbc());
            p_EVP_add_cipher(p_EVP_des_ede_cbc());
            p_EVP_add_cipher(p_EVP_des_ede3_cbc());
            p_EVP_add_cipher(p_EVP_aes_256_cbc());
            p_EVP_add_cipher(p_EVP_aes_256_gcm());
        }
        if (p_EVP_add_digest) {
            p_EVP_add_digest(p_EVP_md5());
            p_EVP_add_digest(p_EVP_sha1());
            p_EVP_add_digest(p_EVP_sha256());
            p_EVP_add_digest(p_EVP_sha384());
            p_EVP_add_digest(p_EVP_sha512());
        }
    }
    return 0;
}

} // namespace openssl
