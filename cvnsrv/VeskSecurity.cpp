/*
 * Learns whether the controller supports encrypted channels, agrees a session key with it, logs in
 * with the loaded credentials, and encrypts and decrypts packets. Generation, packed version and
 * security state come from a status reply and are shared by the whole process; below generation 5
 * no keys are agreed. A channel goes through VeskSec_CreateChannel, VeskSec_NegotiateEncryption
 * and VeskSec_Authenticate, then the packet functions, then VeskSec_CloseChannel. Its context
 * carries the key, both nonces, the session identifier and the key agreement's hash from one step
 * to the next, so the order matters.
 */
#include "VeskSecurity.h"
#include "VeskAPI.private.h"
#include "VeskCertificatePin.h"

#include <cstdlib>
#include <cstring>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DebugPrintImpl.h"
#include "ECDH.h"
#include "HeapUtil.h"
#include "KDF.h"
#include "MsgDigest.h"
#include "PublicKey.h"
#include "RNG.h"
#include "RetCode.h"
#include "WireBytes.h"
#include "ZOMI.Cmd.GetStatus.h"
#include "obscure.h"

namespace VESKSEC {
// Zero means the generation has not been learned yet; functions that need it then ask the
// controller or report it as unknown.
std::atomic<int> s_Generation{0};
// Generation in the top byte, then reply bytes 17 and 16, then a zero byte, so versions compare as
// plain numbers.
std::atomic<uint32_t> s_PackedVersion{0};
std::atomic<int> s_SecurityState{0};
} // namespace VESKSEC

namespace {

using namespace cvnsrv::crypto;

int s_SecurityDisabled = 0;
bool s_CryptoUnavailable = false;
// Privilege bits of the latest password login. Zero means none are known and makes
// VeskGetUserPrivileges verify the credentials again.
std::atomic<uint32_t> s_Privileges{0};
// Two channels may be prepared at once (VeskSetOpenAlongside): the loaded
// credentials are read under this lock (and the certificate check and its pin
// file under VeskCertificatePin.cpp's); it is held across no exchange and no
// call out of the library (README, "Locks inside a process").
std::recursive_mutex s_CredentialsMutex;
CVNSRV_CREDENTIALS s_Credentials;

// Asks on a channel of its own, through the UpdateStatus without parameters, and only while the
// generation is unknown. A failure leaves it at 0, so the next caller tries again.
void learnGeneration()
{
    if (VESKSEC::s_Generation == 0 && VESKSEC::UpdateStatus() == 0) {
        DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: Generation = %d\n", VESKSEC::s_Generation.load());
        DEBUG_PRINT(DBG_INFO, "VeskSecurity: Security %s supported\n", VESKSEC::s_Generation >= 5 ? "is" : "is not");
    }
}
// The environment is read once in a process; a later change to the variable has no effect.
std::once_flag s_ForceEcdheOnce;
bool s_ForceEcdhe = false;

using cvnsrv::wire::rd16;
using cvnsrv::wire::rd32;
using cvnsrv::wire::wr16;
using cvnsrv::wire::wr32;

VESK::PACKET *pkt(uint8_t *bytes)
{
    return reinterpret_cast<VESK::PACKET *>(bytes);
}

// The length counts the 8 header bytes too. Service must stay 0: VeskSec_ShouldEncryptPacket
// leaves packets of other services in the clear.
void setHeader(uint8_t *bytes, uint16_t length, uint16_t sequence, uint16_t command, uint8_t flags)
{
    VESKHDR *h = &pkt(bytes)->Header;
    h->PacketLength = length;
    h->SequenceNumber = sequence;
    h->Command = command;
    h->Service = 0;
    h->Flags = flags;
}

// Length of a received reply as its header states it (the exchange has
// checked that this many bytes arrived and that they fit the buffer).
int replyLength(uint8_t *reply)
{
    return pkt(reply)->Header.PacketLength;
}

// Bytes 8 to 11 are the counter, the last part of the 12 bytes given to the cipher. The first 8
// bytes stay as they were agreed, and bytes 12 to 15 of the buffer are not used by the cipher.
void incrementCounter(uint8_t *nonce)
{
    wr32(nonce + 8, rd32(nonce + 8) + 1);
}

int exchange(HCHANNEL ch, uint8_t *request, uint8_t *reply, int replyLength, int timeoutMs)
{
    return VeskPacketExchangeSpecifyTimeout(ch, pkt(request), pkt(reply), replyLength, timeoutMs);
}

// The outcome of a secured command: the exchange's own code, 8 when the
// controller refused it, `shortCode` when the reply is under `minLength`
// bytes (0: any length will do); each failure logged under `what`.
int checkReply(int rc, uint8_t *reply, const char *what, int minLength = 0, int shortCode = 71)
{
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: %s transaction failed (%d)\n", what, rc);
        return rc;
    }
    // The status is looked at before the length, so a refusal sent as a short packet gives 8 and
    // not the code for a short reply.
    uint32_t status = rd32(reply + 8);
    if (status != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: %s command failed (%08lX)\n", what, (unsigned long)status);
        return 8;
    }
    if (minLength && replyLength(reply) < minLength) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: %s reply too short (%d)\n", what, replyLength(reply));
        return shortCode;
    }
    return 0;
}

// Checks the controller's ephemeral key against the certificate, makes our own P-384 pair and
// derives the session key from both, so the key itself is never sent. On success the request holds
// our public key and send nonce, and the context's cipher is ready with the new key.
int keyAgreementEcdh(VESKSEC_CONTEXT *ctx, const PublicKeyContext &cert, const uint8_t *certReply, int certReplyLength,
                     uint8_t *request)
{
    // The controller's ephemeral key and its signature must lie inside the reply.
    if (certReplyLength < 3346) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_KeyAgreement_ECDHE: GetCertificate reply too short (%d)\n", certReplyLength);
        return 13;
    }
    uint16_t keyLength = rd16(certReply + 3086);
    uint16_t sigLength = rd16(certReply + 3344);
    // The limits follow the reply's layout. A key of 256 bytes from 3088 ends at 3344, where the
    // signature length stands; a signature of 256 bytes from 3346 ends at 3602, the full size of
    // the reply buffer. A shorter reply must still hold the whole signature: one of 104 bytes
    // needs 3450.
    if (keyLength == 0 || keyLength > 256 || sigLength == 0 || sigLength > 256 || 3346 + sigLength > certReplyLength) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_KeyAgreement_ECDHE: Invalid ECDH key or signature length (%u, %u)\n", keyLength,
                    sigLength);
        return 13;
    }
    uint8_t digest[64];
    // The signature covers the SHA-512 digest of the key bytes. This check ties the ephemeral key
    // to the certificate, so it has to pass before the key is imported below.
    int rc = _CreateMsgDigest(Algorithm::SHA512, certReply + 3088, keyLength, digest, sizeof(digest));
    if (rc == 0)
        rc = cert.VerifyMsgDigest(Algorithm::SHA512, digest, sizeof(digest), certReply + 3346, sigLength);
    std::memset(digest, 0xFF, sizeof(digest));
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_KeyAgreement_ECDHE: Unable to verify Nimo's ECDH public key\n");
        DEBUG_PRINT(DBG_ERROR, "VeskSec_KeyAgreement_ECDHE: %s\n", CVNSRV_GetMessage(rc));
        return 13;
    }
    DEBUG_PRINT(DBG_INFO, "VeskSec_KeyAgreement_ECDHE: Nimo's ECDH public key verified\n");

    ECDH ecdh;
    uint8_t ours[256];
    std::size_t oursLength = sizeof(ours);
    // From here each step runs only if the one before it succeeded; a failure falls through to the
    // wipe and is returned as 13.
    rc = ecdh.SetCurve(Algorithm::ECDH_P384);
    if (rc == 0)
        rc = ecdh.GenerateKeyPair();
    if (rc == 0)
        rc = ecdh.ExportOurPublicKey(ours, &oursLength);
    if (rc == 0) {
        // Our key takes at most 256 bytes, so it ends at 266 or earlier, well before the nonce at
        // 884.
        wr16(request + 8, static_cast<uint16_t>(oursLength));
        std::memcpy(request + 10, ours, oursLength);
        rc = ecdh.ImportPeerPublicKey(certReply + 3088, keyLength);
    }
    if (rc == 0)
        rc = ecdh.ComputeSharedSecret();
    if (rc == 0)
        rc = ecdh.DeriveKey(Algorithm::KDF_ZOMI, &ctx->SessionKey);
    // The cipher takes the key after DeriveKey has filled it; set earlier, it would be working
    // from the previous session's key.
    if (rc == 0)
        rc = ctx->Cipher.SetKey(&ctx->SessionKey);
    std::memset(ours, 0xFF, sizeof(ours));
    if (rc != 0)
        return 13;
    std::memcpy(request + 884, ctx->SendNonce, 16);
    // The last byte of the 901-byte request tells the controller which agreement was used: 1 here,
    // 0 in keyAgreementRsa.
    request[900] = 1;
    return 0;
}

// Sends a random session key in two layers: the session key is encrypted with AES-256-CBC under a
// random wrapping key, and the wrapping key with the certificate's RSA key. The request holds the
// encrypted wrapping key from 10, the IV at 266, the wrapped session key from 286 and the send
// nonce at 884.
int keyAgreementRsa(VESKSEC_CONTEXT *ctx, const PublicKeyContext &cert, uint8_t *request)
{
    // The low byte of the algorithm value holds its kind; the other bits are ignored here.
    if ((cert.GetPubKeyAlgorithm() & 0xFF) != Algorithm::KindRSA) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_KeyAgreement_RSA: Certificate must use RSA public key\n");
        return 13;
    }
    if (ctx->SessionKey.GenerateRandomKey() != 0 || ctx->Cipher.SetKey(&ctx->SessionKey) != 0)
        return 13;
    SymmetricKey wrapping(Algorithm::AES256_CBC);
    if (wrapping.GenerateRandomKey() != 0 || GenerateRandomBytes(request + 266, 16) != 0)
        return 13;
    SymmetricCipher cbc(&wrapping);
    uint8_t sessionBytes[32];
    ctx->SessionKey.ExportKey(sessionBytes);
    std::size_t wrappedLength = 0;
    int rc = cbc.Encrypt(sessionBytes, 32, request + 286, &wrappedLength, request + 266, 16);
    std::memset(sessionBytes, 0xFF, sizeof(sessionBytes));
    // 286 + 598 is 884, where the nonce begins, so a longer result would run into it.
    if (rc != 0 || wrappedLength > 598)
        return 13;
    wr16(request + 284, static_cast<uint16_t>(wrappedLength));

    uint8_t wrappingBytes[32];
    wrapping.ExportKey(wrappingBytes);
    uint8_t encrypted[512];
    std::size_t encryptedLength = sizeof(encrypted);
    rc = cert.Encrypt(wrappingBytes, 32, encrypted, &encryptedLength);
    std::memset(wrappingBytes, 0xFF, sizeof(wrappingBytes));
    // The field runs from 10 to the IV at 266, which makes 256 bytes: just enough for a 2048-bit
    // RSA key. A 4096-bit key gives 512 bytes, which fit the local buffer but not the field, and
    // is refused.
    if (rc != 0 || encryptedLength > 256) {
        SecureZeroMemory(encrypted, sizeof(encrypted));
        return 13;
    }
    wr16(request + 8, static_cast<uint16_t>(encryptedLength));
    std::memcpy(request + 10, encrypted, encryptedLength);
    SecureZeroMemory(encrypted, sizeof(encrypted));
    std::memcpy(request + 884, ctx->SendNonce, 16);
    request[900] = 0;
    return 0;
}

// A login request, made from the loaded credentials under their lock and sent
// once the lock is let go.
struct LoginRequest {
    // Holds a password or a signed certificate login, so the destructor wipes it on every way out
    // of VeskSec_Authenticate.
    std::vector<uint8_t> request;
    bool certificate = false;
    ~LoginRequest() { SecureZeroMemory(request.data(), request.size()); }
};

int passwordLogin(const char *user, const char *password, LoginRequest &login)
{
    // 268 is 12 bytes of header and operation, then 128 for the user name and 128 for the
    // password.
    login.request.assign(268, 0);
    uint8_t *request = login.request.data();
    setHeader(request, 268, VESKSEC_SEQ_LOGIN, VESKSEC_CMD_LOGIN, VESK_FLAG_SECURED);
    // The same command serves both ways: 0 asks for a session, 1 in logout ends it.
    wr32(request + 8, 0);
    // At most 127 characters are copied into a zeroed field of 128, so the last byte stays 0 and
    // ends the string even when a longer name is cut.
    std::strncpy(reinterpret_cast<char *>(request + 12), user, 127);
    std::strncpy(reinterpret_cast<char *>(request + 140), password, 127);
    return 0;
}

// Proves possession of the client's private key by signing the key agreement's hash, which ties
// the login to the keys of this very channel. The request holds the signature from 24 and the
// certificate from 536.
int certificateLogin(const PublicKeyContext *cert, uint8_t *hash, LoginRequest &login)
{
    if (!cert || !cert->HasCertificate() || !cert->HasPublicKey() || !cert->HasPrivateKey()) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: Client certificate private key is required\n");
        return 13;
    }
    login.certificate = true;
    login.request.assign(3600, 0);
    uint8_t *request = login.request.data();
    setHeader(request, 3600, VESKSEC_SEQ_LOGIN_CERT, VESKSEC_CMD_LOGIN_CERT, VESK_FLAG_SECURED);
    // The room left for the certificate: 536 + 3064 is 3600, the size of the request.
    std::size_t certLength = 3064;
    if (cert->ExportCertificate(request + 536, &certLength, Encoding::DER) != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: Can't get client certificate\n");
        return 13;
    }
    // The signature's field runs from 24 to the certificate at 536, which is 512 bytes.
    std::size_t sigLength = 512;
    const int signedHash = cert->SignMsgDigest(Algorithm::SHA384, hash, 48, request + 24, &sigLength);
    // The hash serves for one signature, whether signing worked or not. Another certificate login
    // on this channel needs a new key agreement first.
    SecureZeroMemory(hash, 48);
    if (signedHash != 0 || sigLength > 512) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: Can't sign with client certificate\n");
        return 13;
    }
    wr32(request + 16, static_cast<uint32_t>(certLength));
    wr32(request + 20, static_cast<uint32_t>(sigLength));
    return 0;
}

// Made under the credentials' lock: no exchange.
int makeLogin(uint8_t *hash, LoginRequest &login)
{
    // The caller holds the credentials' lock until the request is complete, so the stored strings
    // and key can't be replaced while they are read.
    if (s_Credentials.Type == CVNSRV_CRED_USER_PASSWORD_ENCODED) {
        char *user = DecodeCredentialData(s_Credentials.UserName);
        char *password = DecodeCredentialData(s_Credentials.Password);
        // Both decoded strings must be there; the request takes its own copies, so the decoded
        // ones are given back on success and failure alike.
        const int rc = (user && password) ? passwordLogin(user, password, login) : 13;
        FreeCredentialDataBuffer(user);
        FreeCredentialDataBuffer(password);
        return rc;
    }
    if (s_Credentials.Type == CVNSRV_CRED_PUBLIC_KEY)
        return certificateLogin(s_Credentials.KeyContext, hash, login);
    return 95;
}

// Sends the prepared request and takes the session identifier from the reply, whose layout depends
// on the kind of login. The identifier is copied only after the reply has passed checkReply, so
// after a failure the context still holds the zeros written by VeskSec_Authenticate.
int sendLogin(HCHANNEL ch, LoginRequest &login, uint8_t *session)
{
    int rc;
    if (!login.certificate) {
        alignas(8) uint8_t reply[56] = {};
        rc = exchange(ch, login.request.data(), reply, sizeof(reply), 0);
        // 56 bytes are the status at 8, the privileges at 20 and the 32-byte identifier from 24 to
        // the end.
        rc = checkReply(rc, reply, "Login", 56);
        if (rc == 0) {
            std::memcpy(session, reply + 24, 32);
            s_Privileges = rd32(reply + 20);
        }
        SecureZeroMemory(reply, sizeof(reply));
    } else {
        alignas(8) uint8_t reply[44] = {};
        rc = exchange(ch, login.request.data(), reply, sizeof(reply), 0);
        // This reply carries no privileges: the identifier starts at 12 and ends at 44.
        rc = checkReply(rc, reply, "LoginWithCert", 44);
        if (rc == 0) {
            std::memcpy(session, reply + 12, 32);
            // The controller does not say what a certificate login may do.
            s_Privileges = 0;
        }
        SecureZeroMemory(reply, sizeof(reply));
    }
    // A refused login is given as 13, the code that endPreparation passes on unchanged and
    // VeskVerifyCredentials reports as credentials that are not valid.
    if (rc == 8)
        rc = 13;
    if (rc == 0)
        DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: CHANNEL %p (%d): Created session\n", (void *)ch, ch->ChannelNumber);
    return rc;
}

int logout(HCHANNEL ch, uint8_t *session)
{
    if (VESKSEC::s_Generation < 5)
        return 95;
    // A first byte of 0 stands for no session, here as in VeskSec_CloseChannel and
    // VeskSec_GetSessionKey.
    if (session[0] == 0)
        return 0;
    if (ch->NeedsReset)
        return 84;
    if (!ch->Driver)
        return 0; // the session ended with the driver channel
    DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: CHANNEL %p (%d): Ending session\n", (void *)ch, ch->ChannelNumber);
    alignas(8) uint8_t request[268] = {};
    alignas(8) uint8_t reply[56] = {};
    setHeader(request, 268, VESKSEC_SEQ_LOGOUT, VESKSEC_CMD_LOGIN, VESK_FLAG_SECURED);
    wr32(request + 8, 1);
    // Straight to the open driver channel: a logout never reopens a channel.
    uint32_t preparing = ch->Preparing;
    ch->Preparing = 1;
    int rc = exchange(ch, request, reply, sizeof(reply), 0);
    ch->Preparing = preparing;
    // The reply buffer starts zeroed, so a reply too short to hold the status could read as
    // success.
    if (rc == 0 && replyLength(reply) < 12)
        rc = 71;
    return checkReply(rc, reply, "Logout");
}

} // namespace

namespace VESKSEC {

// Asks on the given channel and publishes the three shared values. They are written after the last
// check, so a failed query leaves the values learned earlier in force.
int UpdateStatus(HCHANNEL channel)
{
    alignas(8) uint8_t request[8] = {};
    alignas(8) uint8_t reply[100] = {};
    setHeader(request, 8, VESKSEC_SEQ_STATUS, VESKSEC_CMD_STATUS, 0);
    int rc = exchange(channel, request, reply, sizeof(reply), 30000);
    if (rc == 0 && rd32(reply + 8) != 0)
        rc = 8;
    // Byte 72, the security state, is the last one read, so the reply must have at least 73 bytes.
    if (rc == 0 && replyLength(reply) < 73) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: Status reply too short (%d)\n", replyLength(reply));
        rc = 71;
    }
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    int generation = ZOMI::CMD::GetStatus::GenerationFromReply(reply);
    // A status command later on this opening answers from it.
    VeskKeepStatusReply(channel, reply, replyLength(reply));
    s_Generation = generation;
    // For generation 5 with 1 in byte 17 and 0x28 in byte 16 this gives 0x05012800.
    s_PackedVersion = static_cast<uint32_t>(generation) << 24 | static_cast<uint32_t>(reply[17]) << 16 |
                      static_cast<uint32_t>(reply[16]) << 8;
    // Generations up to 4 get a fixed 3, the highest state that VeskIsSecurityRequired still
    // counts as optional.
    s_SecurityState = generation > 4 ? reply[72] : 3;
    return 0;
}

// Opens a special channel just for the query and closes it whether or not the query succeeded.
int UpdateStatus()
{
    HCHANNEL channel = nullptr;
    int rc = VeskCreateSpecial(&channel, 8);
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    rc = UpdateStatus(channel);
    VeskClose(channel);
    return rc;
}

} // namespace VESKSEC

// Maps the codes of the credential functions to the positive codes this API returns. A status not
// listed becomes 5, so an unknown failure is never taken for success.
int TranslateErrorCode(int status)
{
    switch (status) {
    case 0:
        return 0;
    case -2:
    case -14:
        return 22;
    case -15:
    case -16:
        return 71;
    case -4:
        return 95;
    case -31:
        return 84;
    case -8:
        return 13;
    default:
        return 5;
    }
}

// Gives 1, 0 or VESK_SECURITY_UNKNOWN. An unknown answer isn't remembered, so the next call asks
// the controller again; a known generation is answered without an exchange.
int VeskIsSecuritySupported()
{
    if (s_SecurityDisabled)
        return 0;
    // Two threads that ask at once may both ask the controller: the answers
    // are the same, and no lock is held across the exchange.
    if (VESKSEC::s_Generation == 0)
        learnGeneration();
    if (VESKSEC::s_Generation == 0)
        return VESK_SECURITY_UNKNOWN;
    return VESKSEC::s_Generation < 5 ? 0 : 1;
}

// Asks the controller anew on each call unless security is disabled or the generation is known to
// be 1 to 4, because the security state may have changed since the last reply.
int VeskIsSecurityRequired()
{
    if (s_SecurityDisabled || (VESKSEC::s_Generation >= 1 && VESKSEC::s_Generation <= 4))
        return 0;
    // A failed query counts as unknown only if no generation was ever learned; otherwise the last
    // known state decides.
    if (VESKSEC::UpdateStatus() != 0 && VESKSEC::s_Generation == 0)
        return VESK_SECURITY_UNKNOWN;
    if (VESKSEC::s_Generation < 5)
        return 0;
    // State 3 is still optional; 4 and above are required.
    if (VESKSEC::s_SecurityState > 3) {
        DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: Security is required (%d)\n", VESKSEC::s_SecurityState.load());
        return 1;
    }
    DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: Security is optional (%d)\n", VESKSEC::s_SecurityState.load());
    return 0;
}

// Gives 0 for unknown, 1 for not supported or disabled, 2 for optional and 3 for required.
int VeskGetSecuritySupport()
{
    if (s_SecurityDisabled)
        return 1;
    // Goes first because it also queries the controller: the generation tested below may have been
    // learned by this call.
    if (VeskIsSecurityRequired() == 1)
        return 3;
    if (VESKSEC::s_Generation >= 5)
        return 2;
    return VESKSEC::s_Generation >= 1 ? 1 : 0;
}

void VeskDisableSecurity()
{
    s_SecurityDisabled = 1;
}

void VeskEnableSecurity()
{
    // Without the crypto back end there is nothing to enable.
    if (!s_CryptoUnavailable)
        s_SecurityDisabled = 0;
}

int VeskHasCredentials()
{
    // Where no login would be made, the answer is 1 even with nothing loaded, so a caller doesn't
    // ask for credentials that would go unused.
    if (s_SecurityDisabled || (VESKSEC::s_Generation >= 1 && VESKSEC::s_Generation <= 4))
        return 1;
    std::lock_guard<std::recursive_mutex> lock(s_CredentialsMutex);
    return s_Credentials.Type != 0 ? 1 : 0;
}

int VeskUseCredentials(const CVNSRV_CREDENTIALS *credentials)
{
    if (!credentials) {
        DEBUG_PRINT(DBG_ERROR, "VeskUseCredentials: Invalid parameter: pCredentials == NULL\n");
        return 22;
    }
    std::lock_guard<std::recursive_mutex> lock(s_CredentialsMutex);
    // The old credentials go before the new ones are processed, so a failure here does not bring
    // them back.
    FreeLoadedCredentials(&s_Credentials);
    // The bits belong to a login with the old credentials; zero makes VeskGetUserPrivileges check
    // again.
    s_Privileges = 0;
    return TranslateErrorCode(ProcessCredentials(credentials, &s_Credentials));
}

// Tries the loaded credentials by opening a channel of purpose 1 and sending a probe over it. A
// result of 0 also comes back, without a channel, where the controller is known not to support
// security.
int VeskVerifyCredentials()
{
    if (s_SecurityDisabled)
        return 95;
    // An unknown answer is not 0 and goes on to the probe, which then shows whether the controller
    // can be reached.
    if (VeskIsSecuritySupported() == 0)
        return 0;
    DEBUG_PRINT(DBG_INFO, "VeskVerifyCredentials: Checking credentials\n");
    HCHANNEL channel = nullptr;
    int rc = VeskCreateSpecial(&channel, 1);
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VerifySecurity: VeskCreate failed (%d)\n", rc);
    } else {
        alignas(8) uint8_t request[8] = {};
        alignas(8) uint8_t reply[24] = {};
        setHeader(request, 8, VESKSEC_SEQ_PROBE, VESKSEC_CMD_PROBE, 0);
        rc = exchange(channel, request, reply, sizeof(reply), 30000);
        if (rc == 0 && replyLength(reply) < 12)
            rc = 71; // no status in the reply
        else if (rc == 0 && rd32(reply + 8) != 0)
            rc = 8;
        // Both a controller that refuses the probe (8) and an exchange that fails with 13 end as
        // 13, the one code reported as credentials that are not valid.
        if (rc == 8 || rc == 13) {
            DEBUG_PRINT(DBG_ERROR, "VerifySecurity: Security is required\n");
            rc = 13;
        } else if (rc != 0) {
            DEBUG_PRINT(DBG_ERROR, "VerifySecurity: Transaction failed (%d)\n", rc);
        }
        VeskClose(channel);
    }
    if (rc == 0)
        DEBUG_PRINT(DBG_INFO, "VeskVerifyCredentials: Credentials are valid\n");
    else if (rc == 13)
        DEBUG_PRINT(DBG_ERROR, "VeskVerifyCredentials: Credentials ARE NOT valid\n");
    else
        DEBUG_PRINT(DBG_ERROR, "VeskVerifyCredentials: Can't communicate with BMC\n");
    return rc;
}

int VeskGetUserPrivileges(uint32_t *privileges)
{
    if (!privileges)
        return 22;
    // A certificate login leaves the bits at 0, so after one each call verifies again. Success can
    // therefore come with 0 bits.
    if (s_Privileges == 0) {
        int rc = VeskVerifyCredentials();
        if (rc != 0)
            return rc;
    }
    *privileges = s_Privileges;
    DEBUG_PRINT(DBG_INFO, "VeskGetUserPrivileges: Privilege bits = %08X\n", s_Privileges.load());
    return 0;
}

int VeskLoadCredentialsFromFile(CVNSRV_CREDENTIALS *credentials, const char *path)
{
    return TranslateErrorCode(LoadCredentialsFromFile(credentials, path));
}

int VeskSaveCredentialsToFile(const CVNSRV_CREDENTIALS *credentials, const char *path)
{
    return TranslateErrorCode(SaveCredentialsToFile(credentials, path));
}

void VeskFreeLoadedCredentials(CVNSRV_CREDENTIALS *credentials)
{
    FreeLoadedCredentials(credentials);
}

void VeskSec_Initialize()
{
    if (Initialize() != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_Initialize: Crypto services aren't available.\n");
        DEBUG_PRINT(DBG_ERROR, "VeskSec_Initialize: ZOMI Security isn't supported.\n");
        // A missing crypto back end doesn't stop the module. Security counts as unsupported from
        // here on, and prepareKeys then opens channels without encryption.
        s_SecurityDisabled = 1;
        s_CryptoUnavailable = true;
    } else {
        s_SecurityDisabled = 0;
        s_CryptoUnavailable = false;
    }
}

void VeskSec_Terminate()
{
    // Another thread may be building a login from these credentials, so they are freed under the
    // same lock.
    std::lock_guard<std::recursive_mutex> lock(s_CredentialsMutex);
    FreeLoadedCredentials(&s_Credentials);
}

bool VeskSec_GenerationUnknown()
{
    return !s_SecurityDisabled && VESKSEC::s_Generation == 0;
}

// Learns the generation on the channel that is being opened, so no second channel is needed for
// the query. prepareKeys goes on to the key agreement on 1, leaves the channel unencrypted on 0
// and fails the opening on the unknown value.
int VeskSec_SupportedOnOpening(HCHANNEL channel)
{
    if (s_SecurityDisabled)
        return 0;
    if (VESKSEC::s_Generation == 0) {
        // The status query goes plain whatever the channel's keys.
        const uint32_t pending = channel->NegotiationPending;
        channel->NegotiationPending = 1;
        // Asked twice at most, as a channel's creation and then its opening
        // each asked while it was unknown: a busy answer is tried again.
        if (VESKSEC::UpdateStatus(channel) == 0 || VESKSEC::UpdateStatus(channel) == 0) {
            // Lets VeskSec_NegotiateEncryption, the next step of the opening, skip its own status
            // query.
            channel->StatusFresh = 1;
            DEBUG_PRINT(DBG_DETAIL, "VeskSecurity: Generation = %d\n", VESKSEC::s_Generation.load());
        }
        // Put back as it was: whether keys are still to be agreed is for prepareKeys to decide.
        channel->NegotiationPending = pending;
    }
    if (VESKSEC::s_Generation == 0)
        return VESK_SECURITY_UNKNOWN;
    return VESKSEC::s_Generation < 5 ? 0 : 1;
}

size_t VeskSec_GetContextSize()
{
    // A fixed number, not taken from sizeof: a change to VESKSEC_CONTEXT does not alter it.
    return 688;
}

bool VeskSec_CryptoUnavailable()
{
    return s_CryptoUnavailable;
}

// Puts a new channel's context into its starting state: no nonces, no session, no hash. A usable
// session key comes later, from VeskSec_NegotiateEncryption.
int VeskSec_CreateChannel(HCHANNEL channel)
{
    if (!channel || !channel->Security)
        return 22;
    VESKSEC_CONTEXT *ctx = channel->Security;
    SecureZeroMemory(ctx->SendNonce, sizeof(ctx->SendNonce));
    SecureZeroMemory(ctx->RecvNonce, sizeof(ctx->RecvNonce));
    SecureZeroMemory(ctx->SessionId, sizeof(ctx->SessionId));
    SecureZeroMemory(ctx->KeyAgreementHash, sizeof(ctx->KeyAgreementHash));
    ctx->Cipher.SetKey(&ctx->SessionKey);
    return 0;
}

int VeskSec_CloseChannel(HCHANNEL channel)
{
    if (!channel || !channel->Security)
        return 22;
    VESKSEC_CONTEXT *ctx = channel->Security;
    int rc = 0;
    // The logout has to come before the wipe, since it needs the key, the nonce and the session
    // identifier. Its result is returned, but the wipe below takes place even if it failed.
    if (ctx->SessionId[0] != 0)
        rc = logout(channel, ctx->SessionId);
    uint8_t zero[32] = {};
    ctx->SessionKey.SetKeyBytes(zero);
    SecureZeroMemory(ctx->SendNonce, sizeof(ctx->SendNonce));
    SecureZeroMemory(ctx->RecvNonce, sizeof(ctx->RecvNonce));
    SecureZeroMemory(ctx->SessionId, sizeof(ctx->SessionId));
    SecureZeroMemory(ctx->KeyAgreementHash, sizeof(ctx->KeyAgreementHash));
    return rc;
}

// Fetches the certificate, has it checked, agrees a fresh session key and stores the controller's
// nonce and the hash of the exchange. A result of 95 means the controller is below generation 5,
// and prepareKeys then goes on without encryption; other failures end the opening.
int VeskSec_NegotiateEncryption(HCHANNEL channel)
{
    VESKSEC_CONTEXT *ctx = channel->Security;
    if (!ctx)
        return 22;
    std::call_once(s_ForceEcdheOnce, [] { s_ForceEcdhe = std::getenv("FORCE_ECDHE") != nullptr; });
    bool useEcdh = s_ForceEcdhe;

    // The opening asked for the status already where it learned the generation.
    int rc = channel->StatusFresh ? 0 : VESKSEC::UpdateStatus(channel);
    // The mark counts once: a later negotiation on this channel asks for the status again.
    channel->StatusFresh = 0;
    if (rc != 0)
        return rc;
    // States above 5 force ECDHE even without the environment variable, and need a minimum
    // version. Version 1.40 of generation 5 packs to 0x05012800, as 40 is 0x28, and passes; 1.39
    // packs to 0x05012700 and is refused.
    if (VESKSEC::s_SecurityState > 5) {
        useEcdh = true;
        if (VESKSEC::s_PackedVersion < 0x05012800u) {
            DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: SuiteB/CNSA requires Nimo 5 v1.40 or later\n");
            return 13;
        }
    }
    DEBUG_PRINT(DBG_INFO, "VeskSec_NegotiateEncryption: Using %s key agreement\n", useEcdh ? "ECDHE" : "RSA");
    if (VESKSEC::s_Generation < 5)
        return 95;

    // A new session: new key, new nonces, no session identifier.
    SecureZeroMemory(ctx->SendNonce, sizeof(ctx->SendNonce));
    SecureZeroMemory(ctx->RecvNonce, sizeof(ctx->RecvNonce));
    SecureZeroMemory(ctx->SessionId, sizeof(ctx->SessionId));

    // Room for the longest reply keyAgreementEcdh accepts: 3346 bytes up to the signature and 256
    // for the signature itself.
    std::vector<uint8_t> certReply(3602, 0);
    alignas(8) uint8_t certRequest[10] = {};
    setHeader(certRequest, 10, VESKSEC_SEQ_GETCERT, VESKSEC_CMD_GETCERT, VESK_FLAG_SECURED);
    wr16(certRequest + 8, 1);
    rc = exchange(channel, certRequest, certReply.data(), 3602, 0);
    rc = checkReply(rc, certReply.data(), "GetCertificate");
    if (rc != 0)
        return rc;
    const int certReplyLength = replyLength(certReply.data());
    // The length field ends at byte 14; a shorter reply counts as length 0 and is refused by the
    // range check below.
    uint16_t certLength = certReplyLength >= 14 ? rd16(certReply.data() + 12) : 0;
    DEBUG_PRINT(DBG_DETAIL, "VeskSec_NegotiateEncryption: Certificate size = %d bytes\n", certLength);
    // A certificate of 3072 bytes from 14 ends at 3086, where the ECDHE key length stands. The
    // last test refuses a length that reaches past the bytes received.
    if (certLength == 0 || certLength > 3072 || 14 + certLength > certReplyLength) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: Certificate length out of range (%u)\n", certLength);
        return 13;
    }

    PublicKeyContext cert;
    rc = cert.ImportCertificate(certReply.data() + 14, certLength, Encoding::DER);
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: Certificate parse failed\n");
        DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: %s\n", CVNSRV_GetMessage(rc));
        return 13;
    }
    // Must pass before the key agreement, because both kinds rest on this certificate: RSA
    // encrypts the wrapping key to it, and ECDHE checks the controller's signature with it.
    if (VeskSec_TrustCertificate(cert) != 0)
        return 13;

    // The random part includes bytes 8 to 11, the ones incrementCounter raises, so the counter
    // starts at a random value. The last four bytes are sent as zeros.
    if (GenerateRandomBytes(ctx->SendNonce, 12) != 0)
        return 13;
    std::memset(ctx->SendNonce + 12, 0, 4);

    std::vector<uint8_t> request(901, 0);
    alignas(8) uint8_t reply[28] = {};
    setHeader(request.data(), 901, VESKSEC_SEQ_KEYAGREEMENT, VESKSEC_CMD_KEYAGREEMENT, VESK_FLAG_SECURED);
    rc = useEcdh ? keyAgreementEcdh(ctx, cert, certReply.data(), certReplyLength, request.data())
                 : keyAgreementRsa(ctx, cert, request.data());
    if (rc == 0) {
        rc = exchange(channel, request.data(), reply, sizeof(reply), 0);
        rc = checkReply(rc, reply, "KeyAgreement", 28, 13);
    }
    if (rc == 0) {
        MsgDigest hash(Algorithm::SHA384);
        // Covers both packets without their 8-byte headers: 901 - 8 is 893 bytes of the request
        // and 28 - 8 is 20 of the reply. certificateLogin later signs this hash, so it has to be
        // taken before the buffers are wiped.
        if (hash.Update(request.data() + 8, 893) != 0 || hash.Update(reply + 8, 20) != 0 ||
            hash.Finish(ctx->KeyAgreementHash, sizeof(ctx->KeyAgreementHash)) != 0) {
            DEBUG_PRINT(DBG_ERROR, "VeskSecurity: Can't generate KeyAgreement packet hash\n");
            rc = 13;
        } else {
            // The controller picks the nonce for its own direction. Its 16 bytes fill the reply
            // from 12 to the end at 28.
            std::memcpy(ctx->RecvNonce, reply + 12, 16);
        }
    }
    SecureZeroMemory(request.data(), request.size());
    SecureZeroMemory(reply, sizeof(reply));
    std::memset(certReply.data(), 0xFF, certReply.size());
    return rc;
}

// Builds the login under the credentials' lock and sends it after the inner block has let the lock
// go. Default, none and system service credentials return 0 without a login, so the channel is
// then encrypted but has no session identifier.
int VeskSec_Authenticate(HCHANNEL channel)
{
    VESKSEC_CONTEXT *ctx = channel->Security;
    if (!ctx)
        return 22;
    // Cleared before the attempt, so a failed login leaves neither the privileges nor the
    // identifier of an earlier one.
    s_Privileges = 0;
    SecureZeroMemory(ctx->SessionId, sizeof(ctx->SessionId));
    LoginRequest request;
    {
        std::lock_guard<std::recursive_mutex> lock(s_CredentialsMutex);
        switch (s_Credentials.Type) {
        case CVNSRV_CRED_DEFAULT:
            DEBUG_PRINT(DBG_INFO, "VeskSec_Authenticate: CredentialType = Default\n");
            return 0;
        case CVNSRV_CRED_NONE:
            DEBUG_PRINT(DBG_INFO, "VeskSec_Authenticate: CredentialType = None\n");
            return 0;
        case CVNSRV_CRED_SYSTEM_SERVICE:
            DEBUG_PRINT(DBG_INFO, "VeskSec_Authenticate: CredentialType = System service\n");
            return 0;
        case CVNSRV_CRED_USER_PASSWORD_ENCODED:
            DEBUG_PRINT(DBG_INFO, "VeskSec_Authenticate: CredentialType = User name and password\n");
            break;
        case CVNSRV_CRED_PUBLIC_KEY:
            DEBUG_PRINT(DBG_INFO, "VeskSec_Authenticate: CredentialType = Certificate\n");
            break;
        default:
            DEBUG_PRINT(DBG_ERROR, "VeskSec_Authenticate: Invalid CredentialType\n");
            return 13;
        }
        // Below generation 5 there is no login to make.
        if (VESKSEC::s_Generation < 5)
            return 95;
        const int rc = makeLogin(ctx->KeyAgreementHash, request);
        if (rc != 0)
            return rc == 8 ? 13 : rc;
    }
    return sendLogin(channel, request, ctx->SessionId);
}

// The length is the buffer's size on entry and the identifier's size, 32, on return. Gives 34 for
// a buffer that is too small and 95 when the channel has no session. What is copied is the session
// identifier from the login, not the key the cipher uses.
int VeskSec_GetSessionKey(HCHANNEL channel, uint8_t *buffer, int *length)
{
    if (!channel || !channel->Security || !buffer || !length)
        return 22;
    if (*length < 32)
        return 34;
    if (channel->Security->SessionId[0] == 0)
        return 95;
    std::memcpy(buffer, channel->Security->SessionId, 32);
    *length = 32;
    return 0;
}

bool VeskSec_ShouldEncryptPacket(const VESK::PACKET *packet)
{
    if (!packet || packet->Header.Service != 0)
        return false;
    // The top bit is masked off, so a command is judged alike with or without it;
    // VeskSec_ProcessRecvPacket uses this test on received packets too. The certificate and key
    // agreement commands have to go plain because no key exists yet when they are sent.
    switch (packet->Header.Command & 0x7FFF) {
    case VESKSEC_CMD_GETCERT:
    case VESKSEC_CMD_KEYAGREEMENT:
    case VESK_PING_COMMAND:
    case VESKSEC_CMD_STATUS:
        return false;
    default:
        return true;
    }
}

// Builds the encrypted form of a packet in `out`: the 8-byte header in the clear, then the payload
// and the 32-byte session identifier encrypted together, then the 16-byte tag. A login of 268
// bytes becomes 268 + 32 + 16 = 316 bytes.
int VeskSec_PrepareSendPacket(HCHANNEL channel, const VESK::PACKET *packet, int length, uint8_t *out, int *outLength)
{
    VESKSEC_CONTEXT *ctx = channel ? channel->Security : nullptr;
    if (!ctx || !packet || !out || !outLength || length < 8)
        return 22;
    // 48 is what encryption adds: 32 bytes of identifier and 16 of tag.
    if (length + 48 > VESK_MAX_PACKET) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_PrepareSendPacket: Packet is too large\n");
        *outLength = 0;
        return 22;
    }
    std::memcpy(out, packet, static_cast<std::size_t>(length));
    // Fills the rest up to VESK_MAX_PACKET, so `out` must have that size however short the packet
    // is.
    std::memset(out + length, 0xFF, static_cast<std::size_t>(VESK_MAX_PACKET - length));
    VESKHDR *h = &pkt(out)->Header;
    h->Flags |= VESK_FLAG_SECURED;
    // All zeros until a login has succeeded; the login request itself is sent that way.
    std::memcpy(out + length, ctx->SessionId, 32);
    const int plainLength = length + 32;
    std::size_t written = 0;
    // Encrypts in place: the same bytes of `out` are source and target, starting after the header.
    int rc = ctx->Cipher.EncryptAndCreateTag(out + 8, static_cast<std::size_t>(plainLength - 8), out + 8, &written,
                                             ctx->SendNonce, 12, out + plainLength, 16);
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_PrepareSendPacket: Encryption failed\n");
        *outLength = 0;
        return 13;
    }
    h->PacketLength = static_cast<uint16_t>(plainLength + 16);
    *outLength = plainLength + 16;
    // Moves on after each packet encrypted, so no two packets under one key share a nonce. It must
    // keep step with the count the controller holds for this direction.
    incrementCounter(ctx->SendNonce);
    return 0;
}

// Decrypts a received packet, or copies it when it came in the clear. `outLength` is the room in
// `out` on entry and the bytes written on return. A packet that doesn't fit is cut to that room
// without an error, and a caller can tell from the length in the copied header.
int VeskSec_ProcessRecvPacket(HCHANNEL channel, const uint8_t *received, int receivedLength, uint8_t *out,
                              int *outLength)
{
    VESKSEC_CONTEXT *ctx = channel ? channel->Security : nullptr;
    if (!ctx || !received || !out || !outLength || receivedLength < 8)
        return 22;
    // The reply to an encrypted request must be encrypted whatever its header
    // says (the header is outside the tag); anything else goes by its header.
    bool decrypt = channel->ReplyMode == VESK_REPLY_ENCRYPTED ||
                   VeskSec_ShouldEncryptPacket(reinterpret_cast<const VESK::PACKET *>(received));
    if (!decrypt) {
        int n = receivedLength < *outLength ? receivedLength : *outLength;
        std::memcpy(out, received, static_cast<std::size_t>(n));
        *outLength = n;
        return 0;
    }
    const int packetLength = reinterpret_cast<const VESKHDR *>(received)->PacketLength;
    if (receivedLength < packetLength) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                    receivedLength, packetLength);
        return 71;
    }
    // Eight bytes of header and 16 of tag are the least an encrypted packet can have; below that
    // the payload length would come out negative.
    if (packetLength < 8 + 16) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_ProcessRecvPacket: Packet too short for its tag (PktLen=%04X)\n", packetLength);
        // The packet used up a nonce although it can't be decrypted; without this step the next
        // packet would be tried with the wrong one.
        incrementCounter(ctx->RecvNonce);
        return 13;
    }
    const int plainLength = packetLength - 16;
    // The tag can be verified only over the whole packet, so one too long for the caller is
    // decrypted into the channel's spare buffer and its beginning copied from there.
    uint8_t *target = (*outLength < plainLength) ? channel->SpareBuffer : out;
    std::memcpy(target, received, 8);
    // The tag is taken off the stated length: 316 received gives 300 here.
    reinterpret_cast<VESKHDR *>(target)->PacketLength = static_cast<uint16_t>(plainLength);
    std::size_t written = 0;
    int rc = ctx->Cipher.DecryptAndVerifyTag(received + 8, static_cast<std::size_t>(plainLength - 8), target + 8,
                                             &written, ctx->RecvNonce, 12, received + plainLength, 16);
    // Raised before the result is looked at, so a packet that fails its tag doesn't throw the
    // following ones out of step.
    incrementCounter(ctx->RecvNonce);
    if (rc == -21) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_ProcessRecvPacket: GCM tag mismatch\n");
        return 13;
    }
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_ProcessRecvPacket: Decryption failed\n");
        return 13;
    }
    if (target != out) {
        // With room for 100 bytes and a plain length of 300, the caller gets the first 100 and
        // `outLength` stays 100, while the header still says 300.
        std::memcpy(out, target, static_cast<std::size_t>(*outLength));
        return 0;
    }
    *outLength = plainLength;
    return 0;
}

namespace veskdetail {

// Returns to the state before the first status query: generation unknown and no credentials
// loaded. The flags for disabled security and missing crypto are left as they are.
void ResetSecurityState()
{
    VESKSEC::s_Generation = 0;
    VESKSEC::s_PackedVersion = 0;
    VESKSEC::s_SecurityState = 0;
    s_Privileges = 0;
    std::lock_guard<std::recursive_mutex> lock(s_CredentialsMutex);
    FreeLoadedCredentials(&s_Credentials);
}

void SimulateCryptoUnavailable(bool unavailable)
{
    // Sets the same two flags as VeskSec_Initialize, so with `unavailable` true VeskEnableSecurity
    // has no effect until this is called again with false or the module is initialized anew.
    s_CryptoUnavailable = unavailable;
    s_SecurityDisabled = unavailable ? 1 : 0;
}

} // namespace veskdetail
