// A station set up by its settings file, as the built runner and its commands meet it: a file that
// cannot be used stops the runner before any test, `settings` says what is in force, the record
// commands read the file it names, the runs an account kept in its own data folder are added to
// the station's file, and two accounts keep their runs in that one file.

#include "records/station/sqlitestore.h"
#include "tests/support/virtualsensorprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using records::RunRecord;

namespace {

const QByteArray fastSensor = "clock virtual\nlatency all 1\n";
const QByteArray unknownChip = fastSensor + "reply 102 0\n";
constexpr gid_t OPERATORS = 47000;
constexpr uid_t ANNA = 47001;
constexpr uid_t BEN = 47002;

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QVector<RunRecord> runsIn(const QString &path)
{
    records::SqliteStore store;
    QString error;
    QVector<RunRecord> runs;
    if (!store.open(path, records::SqliteStore::Access::Read, &error) || !store.runs({}, false, &runs, &error))
        qWarning("%s", qPrintable(error));
    return runs;
}

// One run against a sensor of its own playing the scenario, with these VARIABLE=value and, when
// uid is given, as that account in the operators' group (the sensor too: it serves its own user).
RunnerResult runAgainst(const QByteArray &scenario, const QStringList &arguments, const QStringList &environment,
                        uid_t uid = 0)
{
    VirtualSensorProcess sensor;
    if ((uid && !sensor.runAs(uid, uid)) || !sensor.start(scenario))
        return {};
    QStringList launcher;
    if (uid)
        launcher = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(uid),
                               QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--groups=%1").arg(OPERATORS), "--"};
    return runRunner(sensor, arguments, {environment, launcher, {}, Qt::SkipEmptyParts});
}

} // namespace

class StationSetupTest : public QObject
{
    Q_OBJECT

private slots:
    void refusedBeforeAnyTest_data();
    void refusedBeforeAnyTest();
    void settingsInForce();
    void recordCommandsReadTheStationsFile_data();
    void recordCommandsReadTheStationsFile();
    void perUserRunsAdded();
    void twoAccountsOneFile();

private:
    QTemporaryDir m_dir;
};

void StationSetupTest::refusedBeforeAnyTest_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("message"); // %1 the settings file

    QTest::newRow("unknown key") << QByteArray("[General]\nstation=ST-01\nretest=3\n") << QStringList()
                                 << "the settings file %1 holds the key 'retest', which is not a station setting";
    QTest::newRow("bad pattern") << QByteArray("[General]\nserial-pattern=SN-(\n") << QStringList()
                                 << "serial-pattern in %1: 'SN-(' is not a regular expression";
    QTest::newRow("password") << QByteArray("[General]\nupload=postgresql://st:secret@127.0.0.1:1/line\n") << QStringList()
                              << "upload in %1: the line database URL carries a password";
    // Refused also when the environment names another URL: a password in the file is out either way.
    QTest::newRow("password under the environment's URL")
        << QByteArray("[General]\nupload=postgresql://st:secret@127.0.0.1:1/line\n")
        << QStringList{"FINGERPRINT_TEST_UPLOAD=postgresql://st@127.0.0.1:1/line"}
        << "upload in %1: the line database URL carries a password";
    QTest::newRow("missing") << QByteArray() << QStringList() << "the settings file %1 does not exist";
}

void StationSetupTest::refusedBeforeAnyTest()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, environment);
    QFETCH(QString, message);
    const QString path = m_dir.filePath(QStringLiteral("refused.ini"));
    QFile::remove(path);
    if (!file.isEmpty())
        QVERIFY(writeFile(path, file));
    const QString db = m_dir.filePath(QStringLiteral("refused.db"));

    // No sensor: a runner that went as far as a test would fail at it, with exit code 1.
    const ProgramResult run = runFingerprintTest({"--serial", "SN-1", "--db", db}, 30000,
                                                 environment + QStringList{"FINGERPRINT_TEST_SETTINGS=" + path});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.arg(path)), qPrintable(run.err));
    QVERIFY2(!run.err.contains(QLatin1String("secret")), qPrintable(run.err));
    QCOMPARE(run.out, QString());
    QVERIFY(!QFile::exists(db));
}

void StationSetupTest::settingsInForce()
{
    const QString path = m_dir.filePath(QStringLiteral("inforce.ini"));
    QVERIFY(writeFile(path, "[General]\ndb=/srv/station/records.db\nstation=ST-FILE\n"
                            "serial-pattern=\"^SN-\\\\d{3,4}$\"\n"));
    const ProgramResult shown = runFingerprintTest({"settings"}, 30000,
                                                   {"FINGERPRINT_TEST_SETTINGS=" + path, "FINGERPRINT_TEST_STATION=ST-ENV",
                                                    "FINGERPRINT_TEST_UPLOAD="});
    QCOMPARE(shown.exitCode, 0);
    QStringList lines = shown.out.split('\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.simplified();
    QCOMPARE(lines.value(0), "Settings file: " + path);
    QCOMPARE(lines.value(1), QStringLiteral("Setting Value From"));
    QVERIFY(lines.contains(QStringLiteral("db /srv/station/records.db settings file")));
    QVERIFY(lines.contains(QStringLiteral("station ST-ENV FINGERPRINT_TEST_STATION")));
    QVERIFY(lines.contains(QStringLiteral("serial-pattern ^SN-\\d{3,4}$ settings file")));
    QVERIFY(lines.contains(QStringLiteral("upload - default")));
    QVERIFY(lines.contains(QStringLiteral("retest-limit - default")));

    const ProgramResult none = runFingerprintTest({"settings"}, 30000, {"FINGERPRINT_TEST_SETTINGS="});
    QCOMPARE(none.exitCode, 0);
    QVERIFY2(none.out.startsWith(QLatin1String("Settings file: none")), qPrintable(none.out));
}

void StationSetupTest::recordCommandsReadTheStationsFile_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("db"); // in the test's folder
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // in stdout or stderr; %1 the settings file

    QTest::newRow("history") << QStringList{"history"} << "commands.db" << 0 << "SN-FILE";
    QTest::newRow("export") << QStringList{"export", "--format", "jsonl", "-o", "-"} << "commands.db" << 0
                            << "\"serial\":\"SN-FILE\"";
    QTest::newRow("report") << QStringList{"report", "-o", "-"} << "commands.db" << 0 << "ST-01";
    QTest::newRow("a file that is not there names the key") << QStringList{"history"} << "missing.db" << 4
                                                            << "missing.db does not exist: no run has been recorded "
                                                               "there yet (a runner makes the file with its first run) "
                                                               "(db in %1)";
}

void StationSetupTest::recordCommandsReadTheStationsFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, db);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    db = m_dir.filePath(db);
    if (!QFile::exists(db) && exitCode == 0) {
        RunRecord run;
        run.id = QUuid::createUuid();
        run.serial = QStringLiteral("SN-FILE");
        run.station = QStringLiteral("ST-01");
        run.stationSequence = 1;
        run.startUtc = QDateTime::currentDateTimeUtc().addSecs(-60);
        run.verdict = records::Verdict::Pass;
        records::SqliteStore store;
        QString error;
        QVERIFY2(store.open(db, records::SqliteStore::Access::Write, &error) && store.keepRuns({run}, &error),
                 qPrintable(error));
    }
    const QString path = m_dir.filePath(QStringLiteral("commands.ini"));
    QVERIFY(writeFile(path, "[General]\ndb=" + db.toUtf8() + "\n"));
    const ProgramResult read = runFingerprintTest(arguments, 30000,
                                                  {"FINGERPRINT_TEST_SETTINGS=" + path, "FINGERPRINT_TEST_DB=",
                                                   "XDG_DATA_HOME=" + m_dir.filePath(QStringLiteral("nobody-home"))});
    QCOMPARE(read.exitCode, exitCode);
    QVERIFY2((read.out + read.err).contains(QString(expected).replace(QLatin1String("%1"), path)), qPrintable(read.err));
}

// An account that kept its runs in its own data folder before the station named one file: its
// first run on the station's file adds them, once.
void StationSetupTest::perUserRunsAdded()
{
    const QString home = m_dir.filePath(QStringLiteral("upgrade-home"));
    const QString perUser = home + QStringLiteral("/Veltrano/fingerprint-test/records.db");
    const QString station = m_dir.filePath(QStringLiteral("upgrade-station.db"));
    const QString settings = m_dir.filePath(QStringLiteral("upgrade.ini"));
    QVERIFY(writeFile(settings, "[General]\ndb=" + station.toUtf8() + "\nstation=ST-01\n"));
    const QStringList account{"XDG_DATA_HOME=" + home};

    // Before: no settings file, the account's own records.
    QCOMPARE(runAgainst(unknownChip, {"--serial", "SN-1", "--station", "ST-01"}, account + QStringList{"FINGERPRINT_TEST_SETTINGS="})
                 .exitCode,
             1);
    QCOMPARE(runsIn(perUser).size(), 1);
    const QUuid earlier = runsIn(perUser).first().id;

    const QStringList withSettings = account + QStringList{"FINGERPRINT_TEST_SETTINGS=" + settings};
    const RunnerResult first = runAgainst(fastSensor, {"--serial", "SN-1"}, withSettings);
    QCOMPARE(first.exitCode, 0);
    QVERIFY2(first.err.contains("1 run(s) this account kept in " + perUser + " added to the station's records, " + station),
             qPrintable(first.err));
    QVector<RunRecord> runs = runsIn(station);
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs.last().id, earlier);
    QCOMPARE(runs.last().verdict, records::Verdict::Fail);
    QCOMPARE(runs.first().attempt, 2); // the unit's second run at this station, whichever file had the first

    const RunnerResult again = runAgainst(fastSensor, {"--serial", "SN-1"}, withSettings);
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(!again.err.contains(QLatin1String("added")), qPrintable(again.err));
    runs = runsIn(station);
    QCOMPARE(runs.size(), 3);
    QCOMPARE(runs.first().attempt, 3);
    QCOMPARE(runsIn(perUser).size(), 1); // left as it was

    // A file the command line names is the caller's: nothing is added to it.
    const QString named = m_dir.filePath(QStringLiteral("upgrade-named.db"));
    QCOMPARE(runAgainst(fastSensor, {"--serial", "SN-1", "--db", named}, withSettings).exitCode, 0);
    QCOMPARE(runsIn(named).size(), 1);
}

// Two operators' accounts on one station, each writing the station's one file in a folder the
// station engineer shares with their group (set-group-ID and sticky, 3770): the second account's
// run of a unit is its attempt 2, the file and its log stay the group's, and neither account can
// delete what the other made.
void StationSetupTest::twoAccountsOneFile()
{
    if (::geteuid() != 0)
        QSKIP("two accounts need root to start them (setpriv)");
    const QString folder = m_dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(folder));
    const QByteArray folderName = QFile::encodeName(folder);
    QVERIFY(::chown(folderName.constData(), 0, OPERATORS) == 0);
    QVERIFY(::chmod(folderName.constData(), 03770) == 0);
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
    const QString db = folder + QStringLiteral("/records.db");
    const QString settings = m_dir.filePath(QStringLiteral("shared.ini"));
    QVERIFY(writeFile(settings, "[General]\ndb=" + db.toUtf8() + "\nstation=ST-01\n"));
    // Each account's own data folder, where it kept no runs.
    const QStringList environment{"FINGERPRINT_TEST_SETTINGS=" + settings, "XDG_DATA_HOME=/nonexistent"};

    const RunnerResult first = runAgainst(unknownChip, {"--serial", "SN-1"}, environment, ANNA);
    QCOMPARE(first.exitCode, 1);
    const RunnerResult second = runAgainst(fastSensor, {"--serial", "SN-1"}, environment, BEN);
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));

    const QVector<RunRecord> runs = runsIn(db);
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs.first().attempt, 2);
    QCOMPARE(runs.first().verdict, records::Verdict::Pass);
    QCOMPARE(runs.last().verdict, records::Verdict::Fail);
    for (const QString &name : {db, db + QStringLiteral("-wal"), db + QStringLiteral("-shm")}) {
        struct stat status;
        if (::stat(QFile::encodeName(name).constData(), &status) != 0)
            continue; // the log and its index go when the last runner closes the file
        QCOMPARE(status.st_gid, OPERATORS);
        QCOMPARE(status.st_mode & 0777, mode_t(0660));
    }
    QProcess remove;
    remove.start(QStringLiteral("setpriv"), {"--reuid=47002", "--regid=47002", "--groups=47000", "--", "rm", "-f", db});
    QVERIFY(remove.waitForFinished(10000));
    QVERIFY(remove.exitCode() != 0);
    QVERIFY(QFile::exists(db));
}

QTEST_GUILESS_MAIN(StationSetupTest)
#include "tst_stationsetup.moc"
