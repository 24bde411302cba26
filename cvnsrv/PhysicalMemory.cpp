#include "PhysicalMemory.h"

namespace cvnsrv {

// This build has no access to physical memory; callers treat it as unavailable.
bool System::ReadPhysicalMemory(unsigned long long, void *, unsigned long)
{
    return false;
}

} // namespace cvnsrv
