#include "console/standardoutput.h"

#include "console/exitcodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// A pipe whose reader has gone. Windows' C runtime reports most such ends as EINVAL; the
// system's own error tells them from a real EINVAL: the pipe being closed, broken, or with no
// process on the other end (as Wine reports a closed pipe of the host).
bool readerGone(int error)
{
#ifdef Q_OS_WIN
    const DWORD system = GetLastError();
    return error == EPIPE || system == ERROR_NO_DATA || system == ERROR_BROKEN_PIPE
        || system == ERROR_PIPE_NOT_CONNECTED;
#else
    return error == EPIPE;
#endif
}

} // namespace

qint64 StandardOutput::writeData(const char *data, qint64 size)
{
    errno = 0;
    if (std::fwrite(data, 1, std::size_t(size), stdout) == std::size_t(size) && std::fflush(stdout) == 0)
        return size;
    const int error = errno;
    if (readerGone(error))
        std::_Exit(exitcode::PIPE_CLOSED);
    std::fprintf(stderr, "fingerprint-test: cannot write the output: %s\n",
                 error ? std::strerror(error) : "write error");
    std::_Exit(exitcode::OUTPUT_FAILED);
}
