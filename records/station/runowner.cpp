#include "records/station/runowner.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace records {

namespace {

#ifdef Q_OS_WIN

qint64 fileTime(const FILETIME &time)
{
    return (qint64(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

#else

QByteArray firstLine(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readLine(4096).trimmed() : QByteArray();
}

// /proc/<pid>/stat: the state is the field after the command's name in parentheses (which may
// itself hold blanks and parentheses), the start time the 20th after it.
bool statOf(qint64 pid, char *state, qint64 *started)
{
    const QByteArray stat = firstLine(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields[0].isEmpty())
        return false;
    bool ok = false;
    *state = fields[0][0];
    *started = fields[19].toLongLong(&ok);
    return ok;
}

#endif

} // namespace

RunOwner ProcessTable::self() const
{
    RunOwner owner;
    owner.host = QSysInfo::machineHostName();
    owner.pid = QCoreApplication::applicationPid();
#ifdef Q_OS_WIN
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        owner.started = fileTime(created);
    else
        owner.pid = 0;
#else
    // A process in another id namespace of the same machine has ids of its own.
    owner.host += QLatin1Char(' ') + QFile::symLinkTarget(QStringLiteral("/proc/self/ns/pid")).section('/', -1);
    owner.boot = QString::fromLatin1(firstLine(QStringLiteral("/proc/sys/kernel/random/boot_id")));
    char state = 0;
    if (owner.boot.isEmpty() || !statOf(owner.pid, &state, &owner.started))
        owner.pid = 0;
#endif
    return owner;
}

ProcessTable::Lookup ProcessTable::lookup(qint64 pid, qint64 *started) const
{
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER ? Lookup::None : Lookup::Unknown;
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    Lookup found = Lookup::Unknown;
    if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
        found = Lookup::None; // ended; only a handle someone holds keeps its id taken
    } else if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        *started = fileTime(created);
        found = Lookup::Running;
    }
    CloseHandle(process);
    return found;
#else
    char state = 0;
    if (!statOf(pid, &state, started))
        return QFile::exists(QStringLiteral("/proc/%1").arg(pid)) ? Lookup::Unknown : Lookup::None;
    // A zombie has ended; it waits only for its parent to be told.
    return state == 'Z' || state == 'X' ? Lookup::None : Lookup::Running;
#endif
}

OwnerState ownerState(const RunOwner &owner, const ProcessTable &processes)
{
    const RunOwner me = processes.self();
    if (!owner.known() || !me.known() || owner.host != me.host)
        return OwnerState::Unknown;
    if (owner.boot != me.boot)
        return OwnerState::Gone; // the machine has started again since
    qint64 started = 0;
    switch (processes.lookup(owner.pid, &started)) {
    case ProcessTable::Lookup::None:
        return OwnerState::Gone;
    case ProcessTable::Lookup::Running:
        return started == owner.started ? OwnerState::Alive : OwnerState::Gone;
    case ProcessTable::Lookup::Unknown:
        break;
    }
    return OwnerState::Unknown;
}

} // namespace records
