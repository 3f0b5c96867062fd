#pragma once

#include <QString>

namespace records {

// The process that began a run, as the station's records keep it with the run: enough to tell,
// later and from another process, whether that process still lives. On Linux a process id is
// reused and its start time counts from the boot, so both go with the boot's id; on Windows the
// process's creation time alone tells one holder of an id from the next. The host (with, on
// Linux, the process id namespace) says where the id means anything.
struct RunOwner
{
    QString host;
    QString boot;      // Linux: the kernel's boot id; Windows: empty
    qint64 pid = 0;    // 0: not known (a run kept by a tool from before owners were kept)
    qint64 started = 0; // Linux: clock ticks after the boot; Windows: the creation time (FILETIME)

    bool known() const { return pid > 0; }
};

// What the system says of its processes; tests give one of their own.
class ProcessTable
{
public:
    enum class Lookup { Running, None, Unknown };

    virtual ~ProcessTable() = default;
    // This process.
    virtual RunOwner self() const;
    // Whether a process has the id now, and since when (*started); Unknown when the system does
    // not say (no right to ask, say).
    virtual Lookup lookup(qint64 pid, qint64 *started) const;
};

enum class OwnerState {
    Alive,   // its runner still runs
    Gone,    // its runner has ended: no process has its id, or another one does
    Unknown, // not for this machine to tell (another host, or no owner kept)
};

OwnerState ownerState(const RunOwner &owner, const ProcessTable &processes);

} // namespace records
