#include "process/standardstreams.h"

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

void ensureStandardStreams()
{
    // Windows hands out no small numbers for its handles that could be mistaken for these.
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Every lower one is open by now, so the lowest free number is this one.
        ::open("/dev/null", O_RDWR);
    }
#endif
}
