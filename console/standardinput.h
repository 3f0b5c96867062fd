#pragma once

#include <QByteArray>
#include <QIODevice>

// The standard input as a device, read as it comes: a read takes what one read of the descriptor
// gives (a scanner's line as soon as it is typed), and a NUL in it is a byte like any other.
// QFile would either wait for a whole buffer from a pipe or, on a FILE *, cut a line at a NUL.
// Read as UTF-8 always: on Windows a console's typing (a scanner's too) is taken as UTF-16
// through ReadConsoleW, whatever the console's code page, and handed on as UTF-8.
class StandardInput : public QIODevice
{
public:
    StandardInput() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 size) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
#ifdef Q_OS_WIN
    QByteArray m_console; // read from the console, not yet handed on
#endif
};
