#include "device/devicelog.h"

#include <QMessageLogger>
#include <QString>

#include <cstdarg>

void deviceLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QString line = QString::vasprintf(format, args);
    va_end(args);
    // No file, line or function: the lines carry only their text.
    QMessageLogger(nullptr, 0, nullptr).debug("%s", qUtf8Printable(line));
}

std::string logText(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<int>(text.size())).toStdString();
}
