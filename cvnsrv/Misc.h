// Process-wide SMBIOS instance and the system questions answered from it.
#pragma once

#include "AppInfo.h"
#include "SMBIOS.h"

namespace cvnsrv {

// Built without loading; the first query loads the host's table.
extern SMBIOS SMBios;

} // namespace cvnsrv
