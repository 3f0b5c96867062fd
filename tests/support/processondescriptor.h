#pragma once

#include <QProcess>

// A program with its standard output on a descriptor of the caller's choosing (a pipe nobody
// reads, a terminal, /dev/full), or with all three standard descriptors closed.
class ProcessOnDescriptor : public QProcess
{
public:
    int out = -1;
    bool closeAll = false;

protected:
    void setupChildProcess() override;
};
