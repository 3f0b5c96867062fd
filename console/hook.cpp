#include "console/hook.h"

#include "console/commandline.h"
#include "console/stopsignals.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// What a hook that was ended is given to be gone: its kill cannot be refused.
constexpr int KILLED_BOUND_MS = 5000;
// The reason a hook gives is one line an operator reads, not a log.
constexpr int MOST_REASON_CHARACTERS = 300;

// A hook's process, started so that it and what it starts can be ended together: on Linux in a
// process group of its own, on Windows in a job object it is put into before it runs a single
// instruction (it is made suspended, and resumed once in the job).
class HookProcess : public QProcess
{
public:
    HookProcess()
    {
#ifdef Q_OS_WIN
        m_job = CreateJobObjectW(nullptr, nullptr);
        if (m_job) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
            setCreateProcessArgumentsModifier(
                [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_SUSPENDED; });
        }
#endif
    }
    ~HookProcess() override
    {
#ifdef Q_OS_WIN
        if (m_job)
            CloseHandle(m_job);
#else
        endWithProcessGroup(0);
#endif
    }

    // After started: lets it run.
    void release()
    {
#ifndef Q_OS_WIN
        endWithProcessGroup(long(processId()));
#else
        if (!m_job)
            return;
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const _PROCESS_INFORMATION *info = pid();
        QT_WARNING_POP
        if (info) {
            AssignProcessToJobObject(m_job, info->hProcess);
            ResumeThread(info->hThread);
        }
#endif
    }

    void endAll()
    {
#ifdef Q_OS_WIN
        if (m_job)
            TerminateJobObject(m_job, 1);
        kill();
#else
        if (processId() > 0)
            ::kill(-pid_t(processId()), SIGKILL);
        kill();
#endif
    }

protected:
#ifndef Q_OS_WIN
    void setupChildProcess() override { ::setpgid(0, 0); }
#endif

private:
#ifdef Q_OS_WIN
    HANDLE m_job = nullptr;
#endif
};

} // namespace

bool Hook::parse(const QString &command, Hook *hook, QString *error)
{
    QStringList words = QProcess::splitCommand(command);
    if (words.isEmpty() || words.first().isEmpty()) {
        *error = QStringLiteral("names no program to run");
        return false;
    }
    hook->m_program = words.takeFirst();
    hook->m_arguments = words;
    return true;
}

Hook::Outcome Hook::run(const QProcessEnvironment &additions, const QByteArray &input, int timeoutMs) const
{
    Outcome outcome;
    HookProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(additions);
    process.setProcessEnvironment(environment);
    // What it says for a person goes where the runner's own diagnostics go.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(m_program, m_arguments);
    if (!process.waitForStarted(timeoutMs)) {
        outcome.kind = Outcome::NotStarted;
        outcome.detail = process.errorString();
        process.endAll();
        return outcome;
    }
    process.release();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.endAll();
        process.waitForFinished(KILLED_BOUND_MS);
        outcome.kind = Outcome::TimedOut;
    } else if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        outcome.kind = Outcome::Succeeded;
        outcome.exitCode = 0;
    } else {
        outcome.kind = Outcome::Failed;
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    const QByteArray out = process.readAllStandardOutput();
    const int end = out.indexOf('\n');
    outcome.firstLine = nameAsKept(QString::fromLocal8Bit(end < 0 ? out : out.left(end)))
                            .left(MOST_REASON_CHARACTERS);
    return outcome;
}

QString Hook::Outcome::said(int timeoutMs) const
{
    switch (kind) {
    case Succeeded:
        return QStringLiteral("ended with exit code 0");
    case Failed:
        return exitCode < 0 ? QStringLiteral("crashed") : QStringLiteral("ended with exit code %1").arg(exitCode);
    case TimedOut:
        return QStringLiteral("did not end within %1 s and was stopped").arg(double(timeoutMs) / 1000.0);
    case NotStarted:
        break;
    }
    return QStringLiteral("could not be started (%1)").arg(detail);
}

int hookTimeoutMs(const QString &seconds)
{
    bool ok = false;
    const double value = seconds.toDouble(&ok);
    if (!ok || !(value > 0) || value > 86400)
        return -1;
    return qMax(1, int(value * 1000.0 + 0.5));
}
