// The hosted-thread test. See HostedThreads.h.
#include "components/HostedThreads.h"

#include <cstring>

bool IsHostedThreadName(const char* name)
{
    return std::strcmp(name, "control_thread") == 0 || std::strstr(name, ".asi") != nullptr;
}
