#include "Misc.h"

namespace cvnsrv {

SMBIOS SMBios(false);

bool IsTPMInstalled()
{
    return SMBios.IsTPMInstalled();
}

bool IsTPMEnabled()
{
    return SMBios.IsTPMEnabled();
}

} // namespace cvnsrv
