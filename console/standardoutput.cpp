#include "standardoutput.h"

#include "exitcodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

qint64 StandardOutput::writeData(const char *data, qint64 size)
{
    errno = 0;
    if (std::fwrite(data, 1, std::size_t(size), stdout) == std::size_t(size) && std::fflush(stdout) == 0)
        return size;
    const int error = errno;
    if (error == EPIPE)
        std::_Exit(exitcode::PIPE_CLOSED);
    std::fprintf(stderr, "fingerprint-test: cannot write the output: %s\n",
                 error ? std::strerror(error) : "write error");
    std::_Exit(exitcode::OUTPUT_FAILED);
}
