#include "console/standardinput.h"

#include <cerrno>
#include <climits>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

qint64 StandardInput::readData(char *data, qint64 size)
{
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
