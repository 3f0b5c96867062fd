#pragma once

#include <QIODevice>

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
