#pragma once

// Diagnostic lines of the device layer. The Qt build sends them to the framework's debug
// logger; the Qt-free build writes them to the standard error stream.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void deviceLog(const char *format, ...);
