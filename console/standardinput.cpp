#include "console/standardinput.h"

#include <cerrno>
#include <climits>
#include <cstring>

#ifdef Q_OS_WIN
#include <QString>

#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
namespace {

// One read of what the console was typed, as UTF-8; empty at its end. A console in its usual
// (line) mode gives a whole line with its CR LF; Ctrl-Z at a line's start ends the input, as
// it does for the C runtime's reads.
QByteArray readConsole(HANDLE console)
{
    wchar_t typed[1024];
    DWORD got = 0;
    if (!ReadConsoleW(console, typed, DWORD(sizeof typed / sizeof *typed), &got, nullptr) || got == 0
        || typed[0] == L'\x1a')
        return QByteArray();
    return QString::fromWCharArray(typed, int(got)).toUtf8();
}

} // namespace
#endif

qint64 StandardInput::readData(char *data, qint64 size)
{
#ifdef Q_OS_WIN
    const auto in = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        if (m_console.isEmpty())
            m_console = readConsole(in);
        if (m_console.isEmpty())
            return -1;
        const int given = int(qMin<qint64>(size, m_console.size()));
        std::memcpy(data, m_console.constData(), size_t(given));
        m_console.remove(0, given);
        return given;
    }
#endif
    const unsigned int most = unsigned(qMin<qint64>(size, INT_MAX));
    for (;;) {
#ifdef Q_OS_WIN
        const int got = ::_read(0, data, most);
#else
        const ssize_t got = ::read(STDIN_FILENO, data, most);
#endif
        if (got > 0)
            return got;
        if (got < 0 && errno == EINTR)
            continue;
        return -1; // the end of the input, or an error that ends it as well
    }
}
