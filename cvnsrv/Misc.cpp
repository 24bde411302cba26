/*
 * Answers TPM questions by passing them to one shared SMBIOS object.
 */
#include "Misc.h"

namespace cvnsrv {

SMBIOS SMBios(false);

bool System::IsTPMInstalled()
{
    return SMBios.IsTPMInstalled();
}

bool System::IsTPMEnabled()
{
    return SMBios.IsTPMEnabled();
}

} // namespace cvnsrv
