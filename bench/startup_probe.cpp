// Preloaded into a program under test: once its first window has been exposed and the event loop
// has come round again, writes "<CLOCK_MONOTONIC ns> <VmHWM kB>" to the descriptor named by
// STARTUP_PROBE_FD and ends the process.

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

long peakResidentKb()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kb;
}

void reportAndExit()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *fd = std::getenv("STARTUP_PROBE_FD");
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%lld %ld\n",
                                     (long long)now.tv_sec * 1000000000LL + now.tv_nsec, peakResidentKb());
    if (fd && length > 0)
        [[maybe_unused]] const ssize_t written = ::write(std::atoi(fd), text, std::size_t(length));
    ::_exit(0);
}

class ShownProbe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed()) {
                m_seen = true;
                // After the expose has been handled, i.e. the window painted.
                QTimer::singleShot(0, reportAndExit);
            }
        }
        return false;
    }

private:
    bool m_seen = false;
};

void installProbe()
{
    QCoreApplication::instance()->installEventFilter(new ShownProbe(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
