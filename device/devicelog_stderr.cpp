/*
 * Writes each diagnostic line straight to stderr and ends it with a newline.
 */
#include "devicelog.h"

#include <cstdarg>
#include <cstdio>

void deviceLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
