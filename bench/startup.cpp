// Start-up: from spawning the program to its window shown (exposed and painted), and its peak
// resident memory by then, against the floor that shows the same window from the same form and
// set-up code with no worker behind it (bench_form_window); for context against the least window
// that shows text (a label and an empty read-only text edit) and a bare main window, all of the
// same size and built the same way. They are started in turn with the same preloaded probe
// reporting the moment, on the platform plugin named by the first argument (offscreen unless
// told; xcb needs a display). Where valgrind is installed, also the user-space instructions up to
// the window shown, counted by callgrind once per subject: exact, where the times are at the
// mercy of the machine's load.

#include "bench/support/figure.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int ROUNDS = 31;

struct Start
{
    double ms = 0;
    double peakMiB = 0;
};

long long nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool startOnce(const char *program, const char *option, const std::string &platform, Start &start)
{
    int report[2];
    if (::pipe(report) != 0)
        return false;
    ::fcntl(report[0], F_SETFD, FD_CLOEXEC);

    std::vector<std::string> settings = {"LD_PRELOAD=" STARTUP_PROBE_PATH,
                                         "STARTUP_PROBE_FD=" + std::to_string(report[1]),
                                         "QT_QPA_PLATFORM=" + platform};
    for (char **entry = environ; *entry; ++entry) {
        const std::string setting = *entry;
        if (setting.rfind("LD_PRELOAD=", 0) != 0 && setting.rfind("QT_QPA_PLATFORM=", 0) != 0)
            settings.push_back(setting);
    }
    std::vector<char *> environment;
    for (std::string &setting : settings)
        environment.push_back(setting.data());
    environment.push_back(nullptr);
    char *arguments[] = {const_cast<char *>(program), const_cast<char *>(option), nullptr};

    const long long spawned = nowNs();
    pid_t child = 0;
    const int error = posix_spawn(&child, program, nullptr, nullptr, arguments, environment.data());
    ::close(report[1]);
    if (error != 0) {
        ::close(report[0]);
        return false;
    }
    char text[128] = {};
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof text && (n = ::read(report[0], text + got, sizeof text - 1 - got)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += std::size_t(n);
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    long long shown = 0;
    long peakKb = 0;
    if (std::sscanf(text, "%lld %ld", &shown, &peakKb) != 2)
        return false;
    start.ms = double(shown - spawned) / 1e6;
    start.peakMiB = double(peakKb) / 1024;
    return true;
}

// Callgrind's count of the instructions the subject executes until the probe ends it; 0 when
// it could not be taken.
double instructionsUpToShown(const QString &valgrind, const std::string &platform, const char *program,
                             const char *option)
{
    QProcess counted;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(STARTUP_PROBE_PATH));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromStdString(platform));
    environment.remove(QStringLiteral("STARTUP_PROBE_FD")); // the moment is not wanted here
    counted.setProcessEnvironment(environment);
    counted.setStandardOutputFile(QProcess::nullDevice());
    QStringList arguments = {QStringLiteral("--tool=callgrind"), QStringLiteral("--callgrind-out-file=/dev/null"),
                             QString::fromLocal8Bit(program)};
    if (option)
        arguments << QString::fromLocal8Bit(option);
    counted.start(valgrind, arguments);
    if (!counted.waitForFinished(300000))
        return 0;
    const auto match = QRegularExpression(QStringLiteral("Collected : (\\d+)"))
                           .match(QString::fromLocal8Bit(counted.readAllStandardError()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1e6 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string platform = argc > 1 ? argv[1] : "offscreen";
    const std::string suffix = platform == "offscreen" ? "" : "_" + platform;
    struct Subject
    {
        const char *label;
        const char *path;
        const char *option; // nullptr for none
        std::vector<double> ms, mib;
    };
    Subject subjects[] = {{"program", PROGRAM_PATH, nullptr, {}, {}},
                          {"form window", FORM_WINDOW_PATH, nullptr, {}, {}},
                          {"text window", BARE_WINDOW_PATH, "--text", {}, {}},
                          {"bare window", BARE_WINDOW_PATH, nullptr, {}, {}}};
    constexpr int count = int(sizeof subjects / sizeof subjects[0]);
    for (int round = 0; round < ROUNDS; ++round) {
        // Rotate which goes first, so none always inherits a warm or a cold cache.
        for (int turn = 0; turn < count; ++turn) {
            Subject &subject = subjects[(round + turn) % count];
            Start start;
            if (!startOnce(subject.path, subject.option, platform, start)) {
                std::fprintf(stderr, "%s did not report its window\n", subject.label);
                continue;
            }
            subject.ms.push_back(start.ms);
            subject.mib.push_back(start.peakMiB);
            std::fprintf(stderr, "%s: %.1f ms, %.1f MiB\n", subject.label, start.ms, start.peakMiB);
        }
    }
    const Subject &program = subjects[0], &form = subjects[1], &text = subjects[2], &bare = subjects[3];
    printFigure({"startup_time" + suffix, median(program.ms), median(form.ms), "ms", 1.10, {}, {}});
    printFigure({"startup_peak_memory" + suffix, median(program.mib), median(form.mib), "MiB", 1.05, {}, {}});
    printFigure({"startup_time_vs_text" + suffix, median(program.ms), median(text.ms), "ms", {}, {}, {}});
    printFigure({"startup_peak_memory_vs_text" + suffix, median(program.mib), median(text.mib), "MiB", {}, {}, {}});
    printFigure({"startup_time_vs_bare" + suffix, median(program.ms), median(bare.ms), "ms", {}, {}, {}});
    printFigure({"startup_peak_memory_vs_bare" + suffix, median(program.mib), median(bare.mib), "MiB", {}, {}, {}});

    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty())
        return 0;
    auto instructions = [&](const Subject &subject) {
        return instructionsUpToShown(valgrind, platform, subject.path, subject.option);
    };
    const double programM = instructions(program);
    printFigure({"startup_instructions" + suffix, programM, instructions(form), "M", 1.02, {}, {}});
    printFigure({"startup_instructions_vs_text" + suffix, programM, instructions(text), "M", {}, {}, {}});
    return 0;
}
