#pragma once

#include <QIODevice>
#include <QTextStream>

#include <cstddef>
#include <cstdio>

// Writes the program's text, UTF-8, to stdout or stderr and returns whether all of it went. To a
// pipe or a file the bytes go as they are. A Windows console would show them in its own code
// page (1252 or 850 on a station), garbling every non-ASCII letter and losing what the page
// lacks, so there the text goes as UTF-16 through WriteConsoleW, whatever the console's page,
// which is left as the user set it.
bool writeStandardText(std::FILE *stream, const char *utf8, std::size_t size);

// The standard output as the device the run's text goes through. The lines are what the
// program is for, so a write that fails ends the process at once: quietly with its own code
// when the reader has closed its end of a pipe (as `fingerprint-test | head` does), else with a
// message on stderr. Never kept back: each write goes out before it returns.
class StandardOutput : public QIODevice
{
public:
    StandardOutput() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;
};

// The standard error as a device, for what the program says about itself. A write that fails
// is let go: there is nowhere left to say so.
class StandardError : public QIODevice
{
public:
    StandardError() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;
};

namespace detail {
struct StandardErrorHolder
{
    StandardError errorDevice;
};
} // namespace detail

// A text stream on the standard error, written out when it goes: `ErrorStream() << ...`. The
// device comes first, so that it outlives the stream's last flush.
class ErrorStream : private detail::StandardErrorHolder, public QTextStream
{
public:
    ErrorStream() : QTextStream(&errorDevice) {}
};
