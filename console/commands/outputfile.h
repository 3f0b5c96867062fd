#pragma once

#include <QString>

#include <memory>

class QIODevice;
class QFile;
class QSaveFile;
class StandardOutput;

// The file that export and report write, as -o names it. "-" is the standard output. A regular
// file or a name not yet taken is replaced whole or not at all: written aside and renamed into
// place, so a reader never sees half of it. A character device or a FIFO (/dev/null, a terminal,
// the pipe a script reads) is written to as it stands: renaming over it would put a regular file
// in its place and its reader would never get the data. Anything else (a folder, a block device,
// a socket) is refused with nothing changed: a report written over a disk would destroy it.
class OutputFile
{
public:
    explicit OutputFile(const QString &target);
    ~OutputFile();

    // False when it cannot be written; errorString() says why, and nothing at the path changed.
    // A FIFO that no program reads yet is refused rather than waited on.
    bool open();
    QIODevice &device();
    // Whether everything written so far went out (to the file aside, or to the device).
    bool written();
    // Everything written is out: renamed into place, or flushed to the device. False when a write
    // failed (a replaced file is then left as it was).
    bool commit();

    QString name() const; // as a message names it
    QString errorString() const;

private:
    const QString m_target;
    std::unique_ptr<QSaveFile> m_replaced;
    std::unique_ptr<QFile> m_direct;
    std::unique_ptr<StandardOutput> m_standardOutput;
    QString m_error;
};
