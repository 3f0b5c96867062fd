#pragma once

#include <string>

// Diagnostic lines of the device layer, sent to the framework's debug logger. The format is
// printf's; a "%s" argument is UTF-8.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void deviceLog(const char *format, ...);

// A path or name as deviceLog's "%s" takes it, so the line shows its own characters whatever the
// system's code page.
std::string logText(const std::u16string &text);
