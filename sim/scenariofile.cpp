/*
 * Reads a scenario file under one deadline and hands its text to parseScenario. The loop waits in
 * poll for the time that is left, reads what is there and goes round again until the end of the
 * file, an error, the deadline or a full buffer. The outcome is judged only after the loop, so
 * each way out of it passes the one close.
 */
#include "sim/scenariofile.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

ScenarioFile readScenarioFile(const QByteArray &path, int boundMs)
{
    const QString name = QFile::decodeName(path);
    ScenarioFile result;
    const auto failed = [&](const QString &why) {
        result.error = QStringLiteral("%1: %2").arg(name, why);
        return result;
    };
    // Not blocking: opening a named pipe would otherwise wait for a writer, without a bound.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    // One byte more than allowed: a file of exactly MAX_SCENARIO_SIZE bytes passes, while one that
    // fills the buffer is known to be too large.
    QByteArray text(int(MAX_SCENARIO_SIZE) + 1, Qt::Uninitialized);
    qint64 size = 0;
    int error = 0;
    bool late = false;
    while (size < text.size()) {
        // A pipe's writer may not have come yet; before it has, a read would say the file ended.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&readable, 1, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 is poll's timeout, or a deadline that had already passed. errno has a meaning only
        // after -1; late is tested first below, so a stale value is not reported.
        if (ready <= 0) {
            late = ready == 0;
            error = errno;
            break;
        }
        const ssize_t n = ::read(fd, text.data() + size, std::size_t(text.size() - size));
        if (n > 0) {
            size += n;
            continue;
        }
        if (n == 0)
            break;
        // The descriptor does not block, so a read may find nothing yet; EAGAIN goes back to poll
        // instead of failing the file.
        if (errno != EINTR && errno != EAGAIN) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    if (late)
        return failed(QStringLiteral("not read whole within %1 ms (a pipe nobody writes to, or that is not closed?)")
                          .arg(boundMs));
    if (error)
        return failed(QString::fromLocal8Bit(std::strerror(error)));
    if (size > MAX_SCENARIO_SIZE)
        return failed(QStringLiteral("larger than %1 bytes").arg(MAX_SCENARIO_SIZE));
    const ScenarioResult parsed = parseScenario(std::string_view(text.constData(), std::size_t(size)));
    if (!parsed.scenario) {
        result.error = QStringLiteral("%1:%2: %3").arg(name).arg(parsed.line).arg(QString::fromStdString(parsed.error));
        return result;
    }
    result.scenario = parsed.scenario;
    return result;
}
