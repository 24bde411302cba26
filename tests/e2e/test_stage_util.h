// Kept for tests written before the stage agent moved to tests/support.
#pragma once

#include "stageagent.h"
