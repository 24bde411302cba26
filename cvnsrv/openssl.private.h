// OpenSSL functions the library resolves at run time (it never links OpenSSL).
// Call them as OSSL(name)(...); a slot of an optional name may be null.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

// X(name, optional, fallback name): the type is the declared function's.
// XT(name, optional, fallback, type): names OpenSSL 3 no longer declares.
// XD(name): a further table entry resolving into an existing slot.
#define CVNSRV_OPENSSL_IMPORTS(X, XT, XD)                                                                              \
    X(RAND_bytes, 0, nullptr)                                                                                          \
    X(BIO_s_mem, 0, nullptr)                                                                                           \
    X(BIO_f_buffer, 0, nullptr)                                                                                        \
    X(BIO_new, 0, nullptr)                                                                                             \
    X(BIO_push, 0, nullptr)                                                                                            \
    X(BIO_new_mem_buf, 0, nullptr)                                                                                     \
    X(BIO_new_connect, 0, nullptr)                                                                                     \
    X(BIO_new_ssl_connect, 0, nullptr)                                                                                 \
    X(BIO_ssl_shutdown, 0, nullptr)                                                                                    \
    X(BIO_ctrl, 0, nullptr)                                                                                            \
    X(BIO_read, 0, nullptr)                                                                                            \
    X(BIO_write, 0, nullptr)                                                                                           \
    X(BIO_gets, 0, nullptr)                                                                                            \
    X(BIO_puts, 0, nullptr)                                                                                            \
    X(BIO_free, 0, nullptr)                                                                                            \
    X(BIO_free_all, 0, nullptr)                                                                                        \
    XT(EVP_MD_CTX_create, 1, nullptr, EVP_MD_CTX *(*)(void))                                                           \
    XT(EVP_MD_CTX_destroy, 1, nullptr, void (*)(EVP_MD_CTX *))                                                         \
    X(EVP_MD_CTX_new, 1, nullptr)                                                                                      \
    X(EVP_MD_CTX_free, 1, nullptr)                                                                                     \
    X(EVP_MD_size, 0, "EVP_MD_get_size")                                                                               \
    X(EVP_DigestVerifyInit, 0, nullptr)                                                                                \
    X(EVP_DigestUpdate, 0, nullptr)                                                                                    \
    X(EVP_DigestVerifyFinal, 0, nullptr)                                                                               \
    X(EVP_DigestInit_ex, 0, nullptr)                                                                                   \
    X(EVP_DigestFinal_ex, 0, nullptr)                                                                                  \
    X(EVP_md5, 0, nullptr)                                                                                             \
    X(EVP_sha1, 0, nullptr)                                                                                            \
    X(EVP_sha256, 0, nullptr)                                                                                          \
    X(EVP_sha384, 0, nullptr)                                                                                          \
    X(EVP_sha512, 0, nullptr)                                                                                          \
    XT(HMAC_CTX_init, 1, nullptr, void (*)(HMAC_CTX *))                                                                \
    XT(HMAC_CTX_cleanup, 1, nullptr, void (*)(HMAC_CTX *))                                                             \
    X(HMAC_CTX_new, 1, nullptr)                                                                                        \
    X(HMAC_CTX_free, 1, nullptr)                                                                                       \
    X(HMAC_Init_ex, 0, nullptr)                                                                                        \
    X(HMAC_Update, 0, nullptr)                                                                                         \
    X(HMAC_Final, 0, nullptr)                                                                                          \
    XT(EVP_CIPHER_CTX_init, 1, nullptr, void (*)(EVP_CIPHER_CTX *))                                                    \
    XT(EVP_CIPHER_CTX_cleanup, 1, nullptr, int (*)(EVP_CIPHER_CTX *))                                                  \
    X(EVP_CIPHER_CTX_new, 1, nullptr)                                                                                  \
    X(EVP_CIPHER_CTX_free, 1, nullptr)                                                                                 \
    X(EVP_CIPHER_CTX_reset, 1, nullptr)                                                                                \
    X(EVP_CIPHER_CTX_ctrl, 0, nullptr)                                                                                 \
    X(EVP_CipherInit_ex, 0, nullptr)                                                                                   \
    X(EVP_CipherUpdate, 0, nullptr)                                                                                    \
    X(EVP_CipherFinal_ex, 0, nullptr)                                                                                  \
    X(EVP_des_cbc, 0, nullptr)                                                                                         \
    X(EVP_des_ede_cbc, 0, nullptr)                                                                                     \
    X(EVP_des_ede3_cbc, 0, nullptr)                                                                                    \
    X(EVP_aes_256_cbc, 0, nullptr)                                                                                     \
    X(EVP_aes_256_gcm, 0, nullptr)                                                                                     \
    X(PEM_read_bio_X509, 0, nullptr)                                                                                   \
    X(d2i_X509, 0, nullptr)                                                                                            \
    X(i2d_X509, 0, nullptr)                                                                                            \
    X(X509_get_pubkey, 0, nullptr)                                                                                     \
    X(X509_get_signature_nid, 1, nullptr)                                                                              \
    X(X509_check_private_key, 1, nullptr)                                                                              \
    X(X509_get_issuer_name, 1, nullptr)                                                                                \
    X(X509_get_subject_name, 1, nullptr)                                                                               \
    X(X509_NAME_print_ex, 1, nullptr)                                                                                  \
    X(X509_free, 0, nullptr)                                                                                           \
    X(X509_VERIFY_PARAM_new, 1, nullptr)                                                                               \
    X(X509_VERIFY_PARAM_set_flags, 1, nullptr)                                                                         \
    X(X509_VERIFY_PARAM_set_purpose, 1, nullptr)                                                                       \
    X(X509_VERIFY_PARAM_set1_host, 1, nullptr)                                                                         \
    X(X509_VERIFY_PARAM_free, 1, nullptr)                                                                              \
    X(X509_STORE_new, 1, nullptr)                                                                                      \
    X(X509_STORE_load_locations, 1, nullptr)                                                                           \
    X(X509_STORE_set_default_paths, 1, nullptr)                                                                        \
    X(X509_STORE_set1_param, 1, nullptr)                                                                               \
    X(X509_STORE_free, 1, nullptr)                                                                                     \
    X(X509_STORE_CTX_new, 1, nullptr)                                                                                  \
    X(X509_STORE_CTX_init, 1, nullptr)                                                                                 \
    X(X509_STORE_CTX_set0_param, 1, nullptr)                                                                           \
    X(X509_verify_cert, 1, nullptr)                                                                                    \
    X(X509_STORE_CTX_get_error, 1, nullptr)                                                                            \
    X(X509_STORE_CTX_get_error_depth, 1, nullptr)                                                                      \
    X(X509_STORE_CTX_free, 1, nullptr)                                                                                 \
    X(X509_verify_cert_error_string, 1, nullptr)                                                                       \
    X(PEM_read_bio_PrivateKey, 0, nullptr)                                                                             \
    X(d2i_PKCS8PrivateKey_bio, 0, nullptr)                                                                             \
    X(d2i_PKCS12_bio, 0, nullptr)                                                                                      \
    X(PKCS12_parse, 0, nullptr)                                                                                        \
    X(PKCS12_free, 0, nullptr)                                                                                         \
    X(EVP_PKEY_CTX_new, 0, nullptr)                                                                                    \
    X(EVP_PKEY_CTX_free, 0, nullptr)                                                                                   \
    X(EVP_PKEY_free, 0, nullptr)                                                                                       \
    X(EVP_PKEY_CTX_ctrl, 0, nullptr)                                                                                   \
    X(EVP_PKEY_size, 0, "EVP_PKEY_get_size")                                                                           \
    X(EVP_PKEY_get1_RSA, 0, nullptr)                                                                                   \
    X(EVP_PKEY_get1_EC_KEY, 0, nullptr)                                                                                \
    X(EVP_PKEY_encrypt_init, 0, nullptr)                                                                               \
    X(EVP_PKEY_encrypt, 0, nullptr)                                                                                    \
    X(EVP_PKEY_decrypt_init, 0, nullptr)                                                                               \
    X(EVP_PKEY_decrypt, 0, nullptr)                                                                                    \
    X(EVP_PKEY_sign_init, 0, nullptr)                                                                                  \
    X(EVP_PKEY_sign, 0, nullptr)                                                                                       \
    X(EVP_PKEY_verify_init, 0, nullptr)                                                                                \
    X(EVP_PKEY_verify, 0, nullptr)                                                                                     \
    XD(EVP_PKEY_decrypt)                                                                                               \
    XD(EVP_PKEY_decrypt)                                                                                               \
    X(RSA_free, 0, nullptr)                                                                                            \
    X(RSA_size, 0, nullptr)                                                                                            \
    X(EC_KEY_new_by_curve_name, 0, nullptr)                                                                            \
    X(EC_KEY_free, 0, nullptr)                                                                                         \
    X(EC_KEY_get0_group, 0, nullptr)                                                                                   \
    X(EC_KEY_get0_public_key, 0, nullptr)                                                                              \
    X(EC_KEY_generate_key, 0, nullptr)                                                                                 \
    X(EC_POINT_new, 0, nullptr)                                                                                        \
    X(EC_POINT_free, 0, nullptr)                                                                                       \
    X(EC_POINT_oct2point, 0, nullptr)                                                                                  \
    X(EC_POINT_point2oct, 0, nullptr)                                                                                  \
    X(EC_GROUP_get_degree, 0, nullptr)                                                                                 \
    X(EC_GROUP_get_curve_name, 0, nullptr)                                                                             \
    X(ECDH_compute_key, 0, nullptr)                                                                                    \
    X(ERR_get_error, 0, nullptr)                                                                                       \
    X(ERR_error_string_n, 0, nullptr)                                                                                  \
    XT(OPENSSL_add_all_algorithms_conf, 1, nullptr, void (*)(void))                                                    \
    XT(OPENSSL_add_all_algorithms_noconf, 1, nullptr, void (*)(void))                                                  \
    X(EVP_add_cipher, 1, nullptr)                                                                                      \
    X(EVP_add_digest, 1, nullptr)                                                                                      \
    XT(SSLeay_version, 1, nullptr, const char *(*)(int))                                                               \
    X(OpenSSL_version, 1, nullptr)                                                                                     \
    X(OPENSSL_init_ssl, 1, nullptr)                                                                                    \
    X(OPENSSL_config, 1, nullptr)                                                                                      \
    XT(SSL_library_init, 1, nullptr, int (*)(void))                                                                    \
    XT(SSL_load_error_strings, 1, nullptr, void (*)(void))                                                             \
    XT(SSLv23_client_method, 1, nullptr, const SSL_METHOD *(*)(void))                                                  \
    X(TLS_client_method, 1, nullptr)                                                                                   \
    X(SSL_CTX_new, 0, nullptr)                                                                                         \
    X(SSL_CTX_ctrl, 0, nullptr)                                                                                        \
    X(SSL_CTX_set_cipher_list, 0, nullptr)                                                                             \
    X(SSL_CTX_set_verify, 0, nullptr)                                                                                  \
    X(SSL_CTX_set_verify_depth, 0, nullptr)                                                                            \
    X(SSL_CTX_free, 0, nullptr)                                                                                        \
    X(SSL_new, 0, nullptr)                                                                                             \
    X(SSL_get_error, 0, nullptr)                                                                                       \
    X(SSL_ctrl, 0, nullptr)                                                                                            \
    X(SSL_use_certificate, 0, nullptr)                                                                                 \
    X(SSL_use_PrivateKey, 0, nullptr)                                                                                  \
    X(SSL_connect, 0, nullptr)                                                                                         \
    XT(SSL_get_peer_certificate, 0, "SSL_get1_peer_certificate", X509 *(*)(const SSL *))                               \
    X(SSL_get_verify_result, 0, nullptr)                                                                               \
    X(SSL_read, 0, nullptr)                                                                                            \
    X(SSL_write, 0, nullptr)                                                                                           \
    X(SSL_shutdown, 0, nullptr)                                                                                        \
    X(SSL_set_connect_state, 0, nullptr)                                                                               \
    X(SSL_free, 0, nullptr)

namespace openssl {

// Gives back T unchanged. It exists for syntax: a variable name cannot simply follow a function
// pointer type, so "void (*)(HMAC_CTX *) p_x" does not parse, while "FunctionSlot<void
// (*)(HMAC_CTX *)> p_x" does. That lets the XT rows carry the whole type as one macro argument.
// Commas between a function's parameters are protected by their parentheses, but a comma outside
// parentheses would split the argument. openssl.private.cpp defines its slots through the same
// alias, so declaration and definition have the same type.
template <class T> using FunctionSlot = T;

// The type comes from OpenSSL's own headers, so calls through the slot are checked like direct
// calls. decltype does not evaluate its operand and therefore creates no link dependency, and the
// leading :: picks the global function from inside this namespace. Every X name must be declared
// by the headers used for the build, even an optional one, since optional concerns only the
// library found at run time. RAND_bytes becomes "extern decltype(&::RAND_bytes) p_RAND_bytes;".
// Where OpenSSL 3 defines EVP_MD_size as a macro, the type follows the macro, but the pasted slot
// name stays p_EVP_MD_size.
#define CVNSRV_OPENSSL_DECLARE(name, opt, fallback) extern decltype(&::name) p_##name;
// Here the type is written out in the row, because the headers may no longer declare the function
// or may offer only a macro of that name. The compiler has nothing to compare it with, so a wrong
// parameter or return type in an XT row would show up only as a bad call at run time.
// SSLeay_version, for example, becomes a slot of type const char *(*)(int). The opt and fallback
// arguments are unused in the declarations; they matter only when openssl.private.cpp builds its
// table.
#define CVNSRV_OPENSSL_DECLARE_T(name, opt, fallback, type) extern FunctionSlot<type> p_##name;
// XD rows add table entries for a slot that an X row already provides, so they declare nothing
// here. In openssl.private.cpp the same empty expansion is essential, because defining
// p_EVP_PKEY_decrypt again for each XD row would be a redefinition error. Unlike the two macros
// above, this one stays defined after the header, and openssl.private.cpp defines it again. The
// preprocessor accepts that only while both definitions are identical, so a change to one has to
// be made in the other.
#define CVNSRV_OPENSSL_NONE(name)
// Declarations, definitions and the lookup table all expand from the one list, so a new row is
// enough to add a function everywhere. A function that some supported OpenSSL release lacks needs
// opt 1, or LoadLibrary fails on that release; its callers must then test the slot before use.
// Every row but the last ends in a backslash, and a // comment inside the list would swallow the
// rows after it, since continued lines are joined before comments are removed. The whole expansion
// counts as one line, so compiler errors about a row may point here.
CVNSRV_OPENSSL_IMPORTS(CVNSRV_OPENSSL_DECLARE, CVNSRV_OPENSSL_DECLARE_T, CVNSRV_OPENSSL_NONE)
#undef CVNSRV_OPENSSL_DECLARE
#undef CVNSRV_OPENSSL_DECLARE_T

struct ImportEntry {
    // When false, LoadLibrary logs the name and fails if the slot is still null after both
    // lookups. When true, a missing function passes that check without a message, and the null
    // slot is left for callers to test. Optional does not always mean dispensable:
    // TLS_client_method and SSLv23_client_method are both optional, yet LoadLibrary insists on at
    // least one, and it treats the context new/free, create/destroy and init/cleanup sets in the
    // same way. XD rows are always entered as required.
    bool optional;
    // The exact symbol passed to dlsym, and the name shown in the log when the import fails. It is
    // made by stringizing the row's argument, which the preprocessor does without expanding
    // macros, so it stays "EVP_MD_size" even where the headers redefine that word as
    // EVP_MD_get_size. Null marks the end of the table, and both loops in LoadLibrary stop there,
    // so an entry with a null name anywhere else would hide all rows after it.
    const char *name;
    // Looked up only when name is not found; null means there is no second name. With OpenSSL 1.1,
    // EVP_PKEY_size resolves directly; with OpenSSL 3 that lookup fails and EVP_PKEY_get_size
    // fills the same slot, so callers write one name for both. The two functions must agree in
    // signature and in ownership of the result, because the caller cannot tell which one it got.
    // SSL_get_peer_certificate and SSL_get1_peer_certificate do: both return a reference that the
    // caller has to release with X509_free.
    const char *fallback; // OpenSSL 3 name of a slot whose 1.x name is only a macro now
    // Address of the p_ variable, viewed as a void pointer so that slots of different function
    // types fit one table. This relies on function and data pointers having the same size and
    // form, as dlsym itself does on POSIX systems. The table is const but the variables it points
    // to are not, and LoadLibrary writes the resolved addresses through here. Several entries may
    // hold the same address, as the EVP_PKEY_decrypt rows do. It is null only in the closing
    // entry, which the loops never dereference because they test name first.
    void **slot;
};
// The table, ended by an entry with a null name.
extern const ImportEntry ImportTable[];

// Opens the library and resolves every slot; 0 or -1.
int LoadLibrary();

// A function of the loaded library outside the import table (null when the
// library is not loaded or lacks it), for callers that can do without it.
void *ResolveSymbol(const char *name);

} // namespace openssl

// Yields the pointer variable itself, so it serves both for calls and for tests: "if
// (OSSL(X509_verify_cert))" asks whether an optional function was found. OSSL(RAND_bytes)(buf, 16)
// becomes (openssl::p_RAND_bytes)(buf, 16). Slots are null until LoadLibrary has run, and calling
// a null one crashes. A name missing from the import list does not compile; ResolveSymbol covers
// such functions. OpenSSL's helper macros have no slot either: SSL_CTX_set_mode, for one, expands
// to a direct SSL_CTX_ctrl call, which would need linking, so callers go through
// OSSL(SSL_CTX_ctrl) with the command spelled out.
#define OSSL(name) (openssl::p_##name)
