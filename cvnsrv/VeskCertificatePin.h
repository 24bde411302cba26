// The controller's certificate as the channel's key agreement trusts it.
#pragma once

#include "PublicKey.h"

// 0 when a CA vouches for the certificate, or when it is self-signed or the factory default and
// matches the pinned fingerprint (a first one is pinned); 13 when it is refused, the reason said in
// the run log. The pin's test seams are veskdetail::SetPinFile and GetPinFile (VeskSecurity.h).
int VeskSec_TrustCertificate(const cvnsrv::crypto::PublicKeyContext &cert);
