/*
 * Rearranges the child's standard descriptors after the fork and before the program starts, so the
 * parent's own descriptors stay as they are.
 */
#include "tests/support/processondescriptor.h"

#include <unistd.h>

void ProcessOnDescriptor::setupChildProcess()
{
    if (closeAll) {
        for (int fd = 0; fd <= 2; ++fd)
            ::close(fd);
    } else {
        ::dup2(out, STDOUT_FILENO);
    }
}
