#include "platform/memory.h"

namespace ostrel::platform {

// The system heap has no such settings; its own low-fragmentation front end
// already serves buffers of this size.
void KeepBufferMemory() {}

}  // namespace ostrel::platform
