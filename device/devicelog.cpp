#include "device/devicelog.h"

#include <QMessageLogger>
#include <QString>

#include <cstdarg>
#include <cstdio>
#include <vector>

void deviceLog(const char *format, ...)
{
    // Formatted once, as bytes: the logger takes the line as one "%s" (UTF-8) and converts it
    // itself. Every run logs the paths it finds, so this is on the run's own path.
    char line[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::vector<char> longer;
    if (length >= int(sizeof line)) {
        longer.resize(std::size_t(length) + 1);
        std::vsnprintf(longer.data(), longer.size(), format, again);
    }
    va_end(again);
    // No file, line or function: the lines carry only their text. A format that cannot be
    // expanded is shown as it stands rather than lost.
    const char *text = length < 0 ? format : longer.empty() ? line : longer.data();
    QMessageLogger(nullptr, 0, nullptr).debug("%s", text);
}

std::string logText(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<int>(text.size())).toStdString();
}
