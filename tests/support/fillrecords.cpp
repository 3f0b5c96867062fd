// fill-records FILE RUNS [SEED]: a station's records file filled with RUNS made-up runs of three
// stations (syntheticruns.h), through the store as the runner writes them, for the report's
// pictures and the benchmarks of what reads the records.

#include "records/station/sqlitestore.h"
#include "tests/support/storeruns.h"
#include "tests/support/syntheticruns.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    bool ok = arguments.size() >= 3;
    const int count = ok ? arguments[2].toInt(&ok) : 0;
    const quint32 seed = arguments.size() > 3 ? arguments[3].toUInt() : 7;
    if (!ok || count < 1) {
        QTextStream(stderr) << "usage: fill-records FILE RUNS [SEED]\n";
        return 2;
    }

    QVector<records::RunRecord> runs =
        syntheticRuns(count, {QStringLiteral("ST-01"), QStringLiteral("ST-02"), QStringLiteral("ST-03")},
                      QDateTime(QDate(2026, 12, 1), QTime(5, 0), Qt::UTC), seed);
    std::reverse(runs.begin(), runs.end());
    records::SqliteStore store;
    QString error;
    if (!store.open(arguments[1], records::SqliteStore::Access::Write, &error) || !storeRuns(&store, runs, &error)) {
        QTextStream(stderr) << "fill-records: " << error << '\n';
        return 1;
    }
    return 0;
}
