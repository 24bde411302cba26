// Channel security: key agreement, login and AES-256-GCM packet encryption on
// controllers of generation 5 and later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Credentials.h"
#include "SymmetricCipher.h"
#include "SymmetricKey.h"
#include "VeskAPI.h"

// Security commands.
constexpr uint16_t VESKSEC_SEQ_STATUS = 0xFF01;
constexpr uint16_t VESKSEC_SEQ_PROBE = 0xFF02;
constexpr uint16_t VESKSEC_SEQ_GETCERT = 0xFF03;
constexpr uint16_t VESKSEC_SEQ_KEYAGREEMENT = 0xFF04;
constexpr uint16_t VESKSEC_SEQ_LOGIN = 0xFF05;
constexpr uint16_t VESKSEC_SEQ_LOGOUT = 0xFF06;
constexpr uint16_t VESKSEC_SEQ_LOGIN_CERT = 0xFF07;
constexpr uint16_t VESKSEC_CMD_STATUS = 0x0002;
constexpr uint16_t VESKSEC_CMD_PROBE = 0x0124;
constexpr uint16_t VESKSEC_CMD_GETCERT = 0x0140;
constexpr uint16_t VESKSEC_CMD_KEYAGREEMENT = 0x0141;
constexpr uint16_t VESKSEC_CMD_LOGIN = 0x0078;
constexpr uint16_t VESKSEC_CMD_LOGIN_CERT = 0x014A;

struct VESKSEC_CONTEXT {
    cvnsrv::crypto::SymmetricKey SessionKey{cvnsrv::crypto::Algorithm::AES256_GCM};
    cvnsrv::crypto::SymmetricCipher Cipher;
    uint8_t SendNonce[16] = {};
    uint8_t RecvNonce[16] = {};
    uint8_t SessionId[32] = {};
    uint8_t KeyAgreementHash[48] = {};
};

namespace VESKSEC {
// Written by every status query, on whichever thread opens a channel.
extern std::atomic<int> s_Generation;
extern std::atomic<uint32_t> s_PackedVersion;
extern std::atomic<int> s_SecurityState;
int UpdateStatus(HCHANNEL channel);
int UpdateStatus();
} // namespace VESKSEC

// 1 yes, 0 no, VESK_SECURITY_UNKNOWN when the controller could not be asked.
constexpr int VESK_SECURITY_UNKNOWN = -1;
int VeskIsSecuritySupported();
int VeskIsSecurityRequired();
int VeskGetSecuritySupport();
void VeskDisableSecurity();
void VeskEnableSecurity();
int VeskHasCredentials();
int VeskUseCredentials(const CVNSRV_CREDENTIALS *credentials);
int VeskVerifyCredentials();
int VeskGetUserPrivileges(uint32_t *privileges);
int VeskLoadCredentialsFromFile(CVNSRV_CREDENTIALS *credentials, const char *path);
int VeskSaveCredentialsToFile(const CVNSRV_CREDENTIALS *credentials, const char *path);
void VeskFreeLoadedCredentials(CVNSRV_CREDENTIALS *credentials);

// Library status code to errno-style result.
int TranslateErrorCode(int status);

// Hooks of the packet layer.
void VeskSec_Initialize();
void VeskSec_Terminate();
size_t VeskSec_GetContextSize();
int VeskSec_CreateChannel(HCHANNEL channel);
int VeskSec_CloseChannel(HCHANNEL channel);
int VeskSec_NegotiateEncryption(HCHANNEL channel);
int VeskSec_Authenticate(HCHANNEL channel);
int VeskSec_GetSessionKey(HCHANNEL channel, uint8_t *buffer, int *length);
bool VeskSec_ShouldEncryptPacket(const VESK::PACKET *packet);
int VeskSec_PrepareSendPacket(HCHANNEL channel, const VESK::PACKET *packet, int length, uint8_t *out, int *outLength);
int VeskSec_ProcessRecvPacket(HCHANNEL channel, const uint8_t *received, int receivedLength, uint8_t *out,
                              int *outLength);
// True when channel security is off because the crypto back end could not load
// (not because a program switched it off).
bool VeskSec_CryptoUnavailable();
// True while the generation is unknown and security is on: a secured purpose
// then makes a secured channel, and its opening learns the answer.
bool VeskSec_GenerationUnknown();
// Whether the channel being opened speaks security: 1 yes, 0 no,
// VESK_SECURITY_UNKNOWN when the controller could not be asked. While the
// generation is unknown it is asked on the channel's own device, so that no
// other device is held for it; the key agreement that follows uses that reply.
int VeskSec_SupportedOnOpening(HCHANNEL channel);

namespace veskdetail {
// Test seams: forget the learned generation and the ECDHE choice.
void ResetSecurityState();
// Test seam: behave as when the crypto back end could not be loaded.
void SimulateCryptoUnavailable(bool unavailable);
// Test seam: where the pinned controller-certificate fingerprint is kept
// (null restores the host's file).
void SetPinFile(const char *path);
const char *GetPinFile();
} // namespace veskdetail
