// The platform layer's old name, for the files that still test PLATFORM_LINUX
// themselves: the layer is common/platform/system.h.
#pragma once

#include "platform/system.h"
