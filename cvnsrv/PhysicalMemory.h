// cvnsrv::System::ReadPhysicalMemory is declared with the rest of System.
#pragma once

#include "AppInfo.h"
