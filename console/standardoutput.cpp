#include "console/standardoutput.h"

#include "console/exitcodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>

#include <vector>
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

#ifdef Q_OS_WIN
// The stream's console, or null when it is a pipe, a file or nothing.
HANDLE consoleOf(std::FILE *stream)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

bool writeToConsole(HANDLE console, const char *utf8, std::size_t size)
{
    // Each write is whole sequences (the text streams encode their buffer at once), so nothing
    // of a letter is left for the next one; a byte that is no UTF-8 shows as U+FFFD.
    if (size == 0)
        return true;
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, int(size), nullptr, 0);
    if (units <= 0)
        return false;
    std::vector<wchar_t> text(static_cast<std::size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, utf8, int(size), text.data(), units);
    // Consoles before Windows 8 take at most about 64 KB in one call.
    constexpr DWORD PIECE = 8192;
    for (std::size_t at = 0; at < text.size();) {
        DWORD written = 0;
        const DWORD piece = DWORD(qMin<std::size_t>(PIECE, text.size() - at));
        if (!WriteConsoleW(console, text.data() + at, piece, &written, nullptr) || written == 0)
            return false;
        at += written;
    }
    return true;
}
#endif

} // namespace

bool writeStandardText(std::FILE *stream, const char *utf8, std::size_t size)
{
#ifdef Q_OS_WIN
    if (HANDLE console = consoleOf(stream)) {
        std::fflush(stream); // whatever the C runtime still holds goes first
        return writeToConsole(console, utf8, size);
    }
#endif
    return std::fwrite(utf8, 1, size, stream) == size && std::fflush(stream) == 0;
}

qint64 StandardOutput::writeData(const char *data, qint64 size)
{
    errno = 0;
    if (writeStandardText(stdout, data, std::size_t(size)))
        return size;
    const int error = errno;
    if (readerGone(error))
        std::_Exit(exitcode::PIPE_CLOSED);
    std::fprintf(stderr, "fingerprint-test: cannot write the output: %s\n",
                 error ? std::strerror(error) : "write error");
    std::_Exit(exitcode::OUTPUT_FAILED);
}

qint64 StandardError::writeData(const char *data, qint64 size)
{
    writeStandardText(stderr, data, std::size_t(size));
    return size;
}
