// The floor of the throughput figure, a whole process as the runner is: back-to-back runs that do
// what each of the runner's runs must do and no more, each a FloorRun (a start queued to the
// worker thread, a connection to a GreetingServer with its greeting, the run's round trips, its
// reports queued back to the main thread, the end report starting the next run) with one flushed
// line written for the run's heading and one for each report.
//   bench_throughput_floor SOCKET RUNS REQUESTS REPORTS

#include "bench/support/floorrun.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_throughput_floor SOCKET RUNS REQUESTS REPORTS\n");
        return 2;
    }
    // As the runner does: Qt's own event dispatcher on both threads.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const int runs = std::atoi(argv[2]);
    FloorShape shape;
    shape.requests = std::atoi(argv[3]);
    shape.reports = std::atoi(argv[4]);

    int run = 0;
    auto line = [](const char *text) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    };
    FloorRun *floor = nullptr;
    auto startRun = [&] {
        ++run;
        line("run\n");
        floor->start();
    };
    FloorRun runner(argv[1], shape, [&](int, bool last) {
        line("report\n");
        if (!last)
            return;
        if (floor->failed())
            QCoreApplication::exit(1);
        else if (run < runs)
            startRun();
        else
            QCoreApplication::quit();
    });
    floor = &runner;
    startRun();
    return app.exec();
}
