// The line database, against a private PostgreSQL cluster of its own (tests/support/pg-cluster)
// and the virtual sensor on the virtual clock with the finger down at once:
// - a run's time with --upload to a server that is up, down (nothing listens) and silent (it
//   takes the connection and never answers), against the same runs without --upload: the median
//   of every run's own time, from the end of the one before to its end;
// - runs forwarded per second by `upload` from a backlog of 10,000, as the station's own role (its
//   policies checked on every row), against the server taking the same runs from memory through
//   the same statements as the same role;
// - 64 stations at once, each its own runner and virtual sensor, forwarding to one server, against
//   the same 64 without --upload; every run must be there once (the last round counted).

#include "bench/support/figure.h"
#include "bench/support/privatecluster.h"
#include "records/line/linedatabase.h"
#include "records/station/sqlitestore.h"
#include "tests/support/linecluster.h"
#include "tests/support/virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int ROUNDS = 9;
constexpr int STATION_ROUNDS = 2;
constexpr int SERIES = 300;
constexpr int BACKLOG = 10000;
constexpr int STATIONS = 64;
constexpr int STATION_RUNS = 20;
const char *const SCENARIO = "clock virtual\nfinger 0 1\n";

QTemporaryDir scratch;
int files = 0;

QString freshDatabase()
{
    return scratch.filePath(QStringLiteral("records-%1.db").arg(++files));
}

QProcess *startRunner(const VirtualSensorProcess &sensor, const QStringList &arguments)
{
    auto *runner = new QProcess;
    runner->setProcessEnvironment(sensor.environment());
    runner->setStandardOutputFile(QProcess::nullDevice());
    runner->setStandardErrorFile(QProcess::nullDevice());
    runner->start(fingerprintTestProgram(), arguments);
    return runner;
}

bool ended(QProcess *runner)
{
    const bool passed = runner->waitForFinished(600000) && runner->exitStatus() == QProcess::NormalExit
        && runner->exitCode() == 0;
    if (!passed)
        std::fprintf(stderr, "%s did not pass (%d)\n", qPrintable(runner->arguments().join(' ')),
                     runner->exitCode());
    delete runner;
    return passed;
}

// Each run's time as the station sees it, from the end of the one before to its own end (the
// records' commits and the next start included), read off the runner's JSON lines as they come.
// One figure per run rather than per series, so that a moment when the machine is busy elsewhere
// moves a few of them, not the median.
bool runTimesMs(const VirtualSensorProcess &sensor, const QStringList &upload, std::vector<double> *times)
{
    QProcess runner;
    runner.setProcessEnvironment(sensor.environment());
    runner.setStandardErrorFile(QProcess::nullDevice());
    runner.start(fingerprintTestProgram(),
                 QStringList{"--json", "--repeat", QString::number(SERIES), "--db", freshDatabase()} + upload);
    QElapsedTimer clock;
    clock.start();
    qint64 lastEnd = -1;
    int ends = 0;
    for (;;) {
        while (runner.canReadLine()) {
            if (!runner.readLine().contains("\"cmd\":99,"))
                continue;
            const qint64 now = clock.nsecsElapsed();
            if (lastEnd >= 0)
                times->push_back(double(now - lastEnd) / 1e6);
            lastEnd = now;
            ++ends;
        }
        if (runner.state() == QProcess::NotRunning && !runner.canReadLine())
            break;
        runner.waitForReadyRead(100);
    }
    const bool passed = runner.exitStatus() == QProcess::NormalExit && runner.exitCode() == 0 && ends == SERIES;
    if (!passed)
        std::fprintf(stderr, "%s did not pass (%d)\n", qPrintable(upload.join(' ')), runner.exitCode());
    return passed;
}

QStringList uploadTo(const QString &url) { return {"--upload", url}; }

bool stationsAtOnce(const QStringList &upload, double *ms)
{
    std::vector<std::unique_ptr<VirtualSensorProcess>> sensors;
    for (int i = 0; i < STATIONS; ++i) {
        sensors.push_back(std::make_unique<VirtualSensorProcess>());
        if (!sensors.back()->start(SCENARIO))
            return false;
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<QProcess *> runners;
    for (int i = 0; i < STATIONS; ++i)
        runners.push_back(startRunner(*sensors[i], QStringList{"--repeat", QString::number(STATION_RUNS),
                                                             "--db", freshDatabase(), "--station",
                                                             QStringLiteral("st-%1").arg(i)}
                                                     + upload));
    bool passed = true;
    for (QProcess *runner : runners)
        passed = ended(runner) && passed;
    *ms = double(clock.nsecsElapsed()) / 1e6;
    return passed;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    PrivateCluster server(scratch.filePath(QStringLiteral("cluster")));
    LineCluster &cluster = server.cluster();
    QString error;
    const bool clustered = server.start(&error);
    if (!clustered)
        std::fprintf(stderr, "no cluster: %s\n", qPrintable(error));

    VirtualSensorProcess sensor;
    const bool served = clustered && sensor.start(SCENARIO);

    // Down: a port nothing listens on. Silent: a listening socket nobody accepts from, so the
    // kernel takes each connection and nothing ever answers it.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost);
    QTcpServer gone;
    gone.listen(QHostAddress::LocalHost);
    const quint16 downPort = gone.serverPort();
    gone.close();
    const QString up = served ? cluster.createDatabase(QStringLiteral("bench_runs")) : QString();
    const QString down = QStringLiteral("postgresql://line_admin@127.0.0.1:%1/line").arg(downPort);
    const QString hanging = QStringLiteral("postgresql://line_admin@127.0.0.1:%1/line").arg(silent.serverPort());

    // Each round takes the four in another order, so that a machine busy for a while weighs on
    // each of them alike.
    std::vector<double> none, withUp, withDown, withHanging;
    const std::vector<std::pair<std::vector<double> *, QStringList>> kinds{
        {&none, {}}, {&withUp, uploadTo(up)}, {&withDown, uploadTo(down)}, {&withHanging, uploadTo(hanging)}};
    bool allRounds = served;
    for (int round = 0; allRounds && round < ROUNDS; ++round) {
        for (std::size_t k = 0; allRounds && k < kinds.size(); ++k) {
            const auto &kind = kinds[(k + std::size_t(round)) % kinds.size()];
            allRounds = runTimesMs(sensor, kind.second, kind.first);
        }
        std::fprintf(stderr, "round %d: median so far %.4f ms per run; with the server up %.4f, down %.4f, silent %.4f\n",
                     round + 1, median(none), median(withUp), median(withDown), median(withHanging));
    }
    const auto runFigure = [&](const char *name, const std::vector<double> &with) {
        Figure figure{name, 0, 0, "ms", {}, {}, 1.0};
        if (allRounds) {
            figure.measured = median(with);
            figure.floor = median(none);
        }
        std::fprintf(stderr, "%s: p10 %.3f, p90 %.3f ms (without --upload p10 %.3f, p90 %.3f) over %zu runs\n", name,
                     percentile(with, 0.1), percentile(with, 0.9), percentile(none, 0.1), percentile(none, 0.9),
                     with.size());
        printFigure(figure);
    };
    runFigure("upload_run_server_up", withUp);
    runFigure("upload_run_server_down", withDown);
    runFigure("upload_run_server_silent", withHanging);

    // The backlog: 10,000 runs kept without --upload, then sent by `upload`.
    Figure backlog{"upload_backlog_per_run", 0, 0, "ms", {}, 1.0, {}};
    const QString backlogFile = freshDatabase();
    const QString station = QStringLiteral("st-0");
    // A database whose schema its owner made, with the station's own role in it.
    const auto stationDatabase = [&](const QString &name) {
        const QString owner = cluster.createDatabase(name);
        if (!records::LineDatabase(owner).open(&error) || !cluster.addStations(name, {station}, &error))
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
        return cluster.stationUrl(name, station);
    };
    if (served && ended(startRunner(sensor, {"--repeat", QString::number(BACKLOG), "--station", station,
                                             "--db", backlogFile}))) {
        const QString to = stationDatabase(QStringLiteral("bench_backlog"));
        QElapsedTimer clock;
        clock.start();
        const bool sent = ended(startRunner(sensor, {"upload", "--db", backlogFile, "--to", to}));
        const double uploadMs = double(clock.nsecsElapsed()) / 1e6;
        const bool once = cluster.sql(QStringLiteral("bench_backlog"),
                                      QStringLiteral("SELECT count(DISTINCT run_id) FROM runs"))
            == QString::number(BACKLOG);

        // The floor: the server taking the same runs from memory, in the same batches.
        records::SqliteStore store;
        QVector<records::RunRecord> runs;
        const QString floorUrl = stationDatabase(QStringLiteral("bench_floor"));
        records::LineDatabase line(floorUrl);
        if (sent && once && store.open(backlogFile, records::SqliteStore::Access::Read, &error)
            && store.runs({}, true, &runs, &error) && line.open(&error)) {
            clock.restart();
            bool put = true;
            for (int from = 0; put && from < runs.size(); from += 500) {
                int added = 0;
                put = line.put(runs.mid(from, 500), &added, &error);
            }
            if (put) {
                backlog.measured = uploadMs / BACKLOG;
                backlog.floor = double(clock.nsecsElapsed()) / 1e6 / BACKLOG;
            }
        }
        std::fprintf(stderr, "backlog: %d runs in %.0f ms (%.0f a second)%s %s\n", BACKLOG, uploadMs,
                     BACKLOG / uploadMs * 1000, once ? "" : ", not each once", qPrintable(error));
    }
    printFigure(backlog);

    Figure stations{"upload_64_stations", 0, 0, "ms", {}, {}, {}};
    std::vector<double> without, uploading;
    bool allPassed = served;
    QString line64;
    for (int round = 0; allPassed && round < STATION_ROUNDS; ++round) {
        line64 = cluster.createDatabase(QStringLiteral("bench_stations"));
        double withoutMs = 0, uploadingMs = 0;
        allPassed = round % 2 ? stationsAtOnce(uploadTo(line64), &uploadingMs) && stationsAtOnce({}, &withoutMs)
                              : stationsAtOnce({}, &withoutMs) && stationsAtOnce(uploadTo(line64), &uploadingMs);
        without.push_back(withoutMs);
        uploading.push_back(uploadingMs);
    }
    if (allPassed) {
        const double withoutMs = median(without), uploadingMs = median(uploading);
        const QString counted = cluster.sql(QStringLiteral("bench_stations"),
                                            QStringLiteral("SELECT count(*), count(DISTINCT run_id), "
                                                           "count(DISTINCT station) FROM runs"));
        const QString expected = QStringLiteral("%1|%1|%2").arg(STATIONS * STATION_RUNS).arg(STATIONS);
        std::fprintf(stderr, "64 stations: %.0f ms with --upload, %.0f ms without; on the server %s (expected %s)\n",
                     uploadingMs, withoutMs, qPrintable(counted), qPrintable(expected));
        if (counted == expected) {
            stations.measured = uploadingMs;
            stations.floor = withoutMs;
        }
    }
    printFigure(stations);

    return 0;
}
