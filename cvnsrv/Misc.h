// Process-wide SMBIOS instance and the system questions answered from it.
#pragma once

#include "SMBIOS.h"

namespace cvnsrv {

// Built without loading; the first query loads the host's table.
extern SMBIOS SMBios;

// TPM state of the host from the process instance. (cvnsrv::System is a class
// of the application-info module, so these live beside it.)
bool IsTPMInstalled();
bool IsTPMEnabled();

} // namespace cvnsrv
