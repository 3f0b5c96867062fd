#include "console/commands/outputfile.h"

#include "console/standardoutput.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

enum class Kind { Replaced, Direct, Refused };

#ifdef Q_OS_WIN
// Windows has no FIFOs or device nodes in the file system; what stands at a name and is neither a
// file nor a folder is a device (NUL, CON) or a pipe, written to as it stands.
Kind kindOf(const QString &path, QString *why)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isFile())
        return Kind::Replaced;
    if (info.isDir()) {
        *why = QStringLiteral("it is a folder");
        return Kind::Refused;
    }
    return Kind::Direct;
}
#else
// What the name leads to, its links followed: a link to /dev/null is /dev/null.
Kind kindOf(const QString &path, QString *why)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return Kind::Replaced; // a missing name, or one the rename will say why it cannot take
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return Kind::Replaced;
    case S_IFCHR:
    case S_IFIFO:
        return Kind::Direct;
    case S_IFDIR:
        *why = QStringLiteral("it is a folder");
        break;
    case S_IFBLK:
        *why = QStringLiteral("it is a block device, which a report or an export would overwrite");
        break;
    case S_IFSOCK:
        *why = QStringLiteral("it is a socket, not a file");
        break;
    default:
        *why = QStringLiteral("it is not a file, a character device or a FIFO");
        break;
    }
    return Kind::Refused;
}

// Opened without waiting: a FIFO nobody reads would hold the open for ever, and a terminal line
// for its carrier. Writes block again once it is open, as the reader takes the data.
int openDirect(const QString &path, QString *why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENXIO ? QStringLiteral("no program reads this FIFO") : QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
#endif

} // namespace

OutputFile::OutputFile(const QString &target) : m_target(target) {}

OutputFile::~OutputFile() = default;

bool OutputFile::open()
{
    if (m_target == QLatin1String("-")) {
        m_standardOutput = std::make_unique<StandardOutput>();
        return true;
    }
    QString why;
    switch (kindOf(m_target, &why)) {
    case Kind::Replaced:
        m_replaced = std::make_unique<QSaveFile>(m_target);
        if (m_replaced->open(QIODevice::WriteOnly))
            return true;
        m_error = m_replaced->errorString();
        return false;
    case Kind::Direct:
        m_direct = std::make_unique<QFile>();
#ifdef Q_OS_WIN
        m_direct->setFileName(m_target);
        if (m_direct->open(QIODevice::WriteOnly | QIODevice::Append))
            return true;
        m_error = m_direct->errorString();
#else
        {
            const int fd = openDirect(m_target, &m_error);
            if (fd >= 0 && m_direct->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
                return true;
            if (fd >= 0) {
                m_error = m_direct->errorString();
                ::close(fd);
            }
        }
#endif
        return false;
    case Kind::Refused:
        m_error = why;
        return false;
    }
    return false;
}

QIODevice &OutputFile::device()
{
    if (m_replaced)
        return *m_replaced;
    if (m_direct)
        return *m_direct;
    return *m_standardOutput;
}

bool OutputFile::written()
{
    QFileDevice *file = m_replaced ? static_cast<QFileDevice *>(m_replaced.get()) : m_direct.get();
    if (!file)
        return true; // the standard output ends the process on a write that fails
    if ((m_direct && !m_direct->flush()) || file->error() != QFileDevice::NoError) {
        m_error = file->errorString();
        return false;
    }
    return true;
}

bool OutputFile::commit()
{
    if (!written())
        return false;
    if (m_replaced && !m_replaced->commit()) {
        m_error = m_replaced->errorString();
        return false;
    }
    return true;
}

QString OutputFile::name() const
{
    return m_target == QLatin1String("-") ? QStringLiteral("the standard output") : m_target;
}

QString OutputFile::errorString() const
{
    if (!m_error.isEmpty())
        return m_error;
    if (m_replaced)
        return m_replaced->errorString();
    return m_direct ? m_direct->errorString() : QString();
}
