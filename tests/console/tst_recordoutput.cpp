// What the commands that read the records write, and where: export and report at whatever -o
// names (a file, stdout, a device node, a FIFO, a socket), and the text of history and of the
// exports as a terminal or a spreadsheet takes it.

#include "records/station/sqlitestore.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/programs.h"
#include "tests/support/storeruns.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int BOUND_MS = 30000;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

// The file type of what stands at the path, its links not followed: S_IFCHR, S_IFIFO, ...
mode_t typeAt(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// A runner whose output goes into a FIFO that the test reads as the runner writes, as a script's
// pipe would; the read end is open before the runner starts, so the runner finds a reader.
ProgramResult runIntoFifo(const QString &fifo, const QStringList &arguments, QByteArray *read)
{
    ProgramResult result;
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return result;
    QProcess program;
    program.start(fingerprintTestProgram(), arguments);
    QElapsedTimer waited;
    waited.start();
    char buffer[65536];
    bool ended = false;
    while (waited.elapsed() < BOUND_MS) {
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            read->append(buffer, int(got));
        if (ended)
            break;
        ended = program.waitForFinished(20); // the writer blocks once the FIFO is full: read on
    }
    ::close(fd);
    if (!ended) {
        program.kill();
        program.waitForFinished();
        return result;
    }
    result.exitCode = program.exitCode();
    result.err = QString::fromUtf8(program.readAllStandardError());
    result.out = QString::fromUtf8(program.readAllStandardOutput());
    return result;
}

bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
        return false;
    qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class RecordOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outputTargets_data();
    void outputTargets();
    void textAsShown();
    void incompleteRun();
    void exportedEnds_data();
    void exportedEnds();
    void pastedTime_data();
    void pastedTime();

private:
    QTemporaryDir m_dir;
    QString m_db;
};

void RecordOutputTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_db = m_dir.filePath(QStringLiteral("records.db"));
    QVector<records::RunRecord> runs = yieldFixture();
    std::reverse(runs.begin(), runs.end());
    records::SqliteStore store;
    QString error;
    QVERIFY2(store.open(m_db, records::SqliteStore::Access::Write, &error), qPrintable(error));
    QVERIFY2(storeRuns(&store, runs, &error), qPrintable(error));
}

void RecordOutputTest::outputTargets_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("target"); // what stands at -o: null, full, fifo, lonely-fifo, socket, link, -
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("written"); // how what the reader got starts
    QTest::addColumn<QString>("said");       // on stderr

    const QStringList report{"report"};
    const QStringList jsonl{"export", "--format", "jsonl"};
    const QByteArray page = "<!DOCTYPE html>";
    const QByteArray header = "{\"event\":\"run\",";
    QTest::newRow("report to a character device") << report << "null" << 0 << QByteArray() << "";
    QTest::newRow("export to a full device") << jsonl << "full" << 3 << QByteArray() << "No space left on device";
    QTest::newRow("report through a link to a device") << report << "link" << 0 << QByteArray() << "";
    QTest::newRow("report to a FIFO's reader") << report << "fifo" << 0 << page << "";
    QTest::newRow("export to a FIFO's reader") << jsonl << "fifo" << 0 << header << "";
    QTest::newRow("a FIFO nobody reads") << report << "lonely-fifo" << 3 << QByteArray() << "no program reads this FIFO";
    QTest::newRow("export to a socket") << jsonl << "socket" << 3 << QByteArray() << "it is a socket";
    QTest::newRow("report to stdout") << report << "-" << 0 << page << "";
    QTest::newRow("export to stdout") << jsonl << "-" << 0 << header << "";
    QTest::newRow("CSV to stdout") << QStringList{"export", "--format", "csv"} << "-" << 2 << QByteArray()
                                   << "--format csv writes two files into a folder";
}

// What is not a regular file is written to as it stands, or refused with it left as it was: never
// replaced by a regular file.
void RecordOutputTest::outputTargets()
{
    QFETCH(QStringList, command);
    QFETCH(QString, target);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, written);
    QFETCH(QString, said);

    QTemporaryDir dir;
    QString path = target == QLatin1String("-") ? target : dir.filePath(target);
    mode_t type = 0;
    if (target == QLatin1String("null") || target == QLatin1String("full") || target == QLatin1String("link")) {
        // The machine's own nodes are never touched: a private one with the same numbers.
        if (::geteuid() != 0)
            QSKIP("making a device node needs root");
        const QString node = dir.filePath(QStringLiteral("node"));
        const dev_t number = target == QLatin1String("full") ? makedev(1, 7) : makedev(1, 3);
        QVERIFY(::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, number) == 0);
        if (target == QLatin1String("link"))
            QVERIFY(QFile::link(node, path));
        else
            path = node;
        type = S_IFCHR;
    } else if (target.endsWith(QLatin1String("fifo"))) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        type = S_IFIFO;
    } else if (target == QLatin1String("socket")) {
        QVERIFY(makeSocket(path));
        type = S_IFSOCK;
    }

    const QStringList arguments = command + QStringList{"--db", m_db, "-o", path};
    QByteArray got;
    ProgramResult result;
    if (target == QLatin1String("fifo")) {
        result = runIntoFifo(path, arguments, &got);
    } else {
        result = runFingerprintTest(arguments);
        got = result.out.toUtf8();
    }
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(said), qPrintable(result.err));
    QVERIFY2(got.startsWith(written), got.left(200).constData());
    if (exitCode == 0 && !written.isEmpty())
        QVERIFY2(got.endsWith("\n"), got.right(200).constData()); // all of it, not the first buffer
    if (target == QLatin1String("link")) {
        QCOMPARE(typeAt(path), mode_t(S_IFLNK));
        path = dir.filePath(QStringLiteral("node"));
    }
    if (type)
        QCOMPARE(typeAt(path), type);
    // Nothing written aside is left behind either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(),
             target == QLatin1String("link") ? 2 : type ? 1 : 0);
}

// Names from another station of the line, or kept before the runner cleaned them, reach neither a
// terminal as control characters nor a spreadsheet as formulas.
void RecordOutputTest::textAsShown()
{
    QVector<records::RunRecord> runs{yieldFixture().first(), yieldFixture().first()};
    runs[0].id = QUuid::createUuid();
    runs[0].serial = QStringLiteral("=HYPERLINK(\"http://x\",\"y\")");
    runs[0].station = QStringLiteral("@st");
    runs[0].operatorId = QStringLiteral("-op");
    runs[0].toolVersion = QStringLiteral("+2.1.18");
    runs[0].utcOffsetSeconds = -3600;
    runs[0].chipVersion = QStringLiteral("-3");
    runs[1].id = QUuid::createUuid();
    runs[1].serial = QStringLiteral("\x1b[2J\tSN");
    runs[1].station = QStringLiteral("st\r\n2026-12-01 08:00:00  SN-FAKE  st  1  pass");
    runs[1].operatorId = QStringLiteral("\rop");
    runs[1].toolVersion = QStringLiteral("\t2");
    runs[1].verdict = records::Verdict::Fail;
    runs[1].firstFailingStep = runs[1].steps.last().code;
    runs[1].failure.fault = records::Fault::Unit;
    runs[1].failure.reason = QStringLiteral("reply\x1b]0;title\x07");
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("names.db"));
    {
        records::SqliteStore store;
        QString error;
        QVERIFY2(store.open(db, records::SqliteStore::Access::Write, &error), qPrintable(error));
        QVERIFY2(storeRuns(&store, runs, &error), qPrintable(error));
    }

    const ProgramResult history = runFingerprintTest({"history", "--db", db});
    QCOMPARE(history.exitCode, 0);
    const QByteArray shown = history.out.toUtf8();
    QCOMPARE(shown.count('\n'), 3); // the heading and the two runs, no fake row
    for (const char control : {'\x1b', '\r', '\t', '\x07'})
        QVERIFY2(!shown.contains(control), shown.constData());
    QVERIFY2(shown.contains("\\x1b[2J\\x09SN") && shown.contains("st\\x0d\\x0a2026-12-01")
                 && shown.contains("unit: reply\\x1b]0;title\\x07"),
             shown.constData());

    QCOMPARE(runFingerprintTest({"export", "--format", "csv", "--db", db, "-o", dir.filePath("csv")}).exitCode, 0);
    // Each hostile cell as a whole, between its neighbours' commas.
    const QByteArray csv = contents(dir.filePath("csv/runs.csv"));
    for (const QByteArray cell : {"\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"", ",'@st,", ",'-op,'+2.1.18,",
                                  ",\x1b[2J\tSN,", ",\"'\rop\",'\t2,", "\"st\r\n2026-12-01 08:00:00  SN-FAKE"})
        QVERIFY2(csv.contains(cell), csv.constData());
    // Numbers stay numbers: a negative offset, a chip version read as a number.
    QVERIFY2(csv.contains(",-3600,") && csv.contains(",-3,"), csv.constData());
}

// A run whose end was never written has no exit code and no duration, in every form it is read in:
// not 0, which reads as a pass that took no time.
void RecordOutputTest::incompleteRun()
{
    for (const QStringList &command : {QStringList{"history", "--json"}, QStringList{"export", "--format", "jsonl", "-o", "-"}}) {
        const ProgramResult incomplete = runFingerprintTest(command + QStringList{"--db", m_db, "--serial", "SN-G"});
        QCOMPARE(incomplete.exitCode, 0);
        const QJsonObject run = jsonLine(incomplete.out.section('\n', 0, 0).toUtf8());
        QCOMPARE(run["verdict"].toString(), QStringLiteral("incomplete"));
        QVERIFY2(run["exit_code"].isNull() && run["duration_ms"].isNull(), qPrintable(incomplete.out));
        const ProgramResult ended = runFingerprintTest(command + QStringList{"--db", m_db, "--serial", "SN-A"});
        QCOMPARE(jsonLine(ended.out.section('\n', 0, 0).toUtf8())["exit_code"], QJsonValue(0));
    }

    QTemporaryDir dir;
    QCOMPARE(runFingerprintTest({"export", "--format", "csv", "--db", m_db, "--serial", "SN-G", "-o", dir.path()}).exitCode,
             0);
    const QList<QByteArray> rows = contents(dir.filePath("runs.csv")).split('\n');
    const QList<QByteArray> names = rows.value(0).trimmed().split(',');
    const QList<QByteArray> cells = rows.value(1).trimmed().split(',');
    QCOMPARE(cells.size(), names.size());
    QCOMPARE(cells[names.indexOf("verdict")], QByteArray("incomplete"));
    QCOMPARE(cells[names.indexOf("exit_code")], QByteArray());
    QCOMPARE(cells[names.indexOf("duration_ms")], QByteArray());
}

void RecordOutputTest::exportedEnds_data()
{
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<QString>("end"); // how the run's last line in the export starts
    QTest::newRow("passed") << QStringList{"--serial", "SN-A"} << "{\"event\":\"report\",\"cmd\":99,\"status\":2,";
    QTest::newRow("interrupted") << QStringList{"--serial", "SN-E", "--until", "2026-12-01T09:10Z"}
                                 << "{\"event\":\"end\",\"verdict\":\"interrupted\",\"step\":102,\"exit_code\":130,";
    QTest::newRow("incomplete") << QStringList{"--serial", "SN-G"} << "{\"event\":\"report\",\"cmd\":112,\"status\":2,"; // the last step it finished
}

// Each run in a JSON Lines export ends as --json ended it: an end report, the end event of a run
// that was stopped, or nothing after the last step of one that was killed.
void RecordOutputTest::exportedEnds()
{
    QFETCH(QStringList, selection);
    QFETCH(QString, end);
    const ProgramResult result = runFingerprintTest(QStringList{"export", "--format", "jsonl", "--db", m_db, "-o", "-"} + selection);
    QCOMPARE(result.exitCode, 0);
    const QList<QByteArray> lines = result.out.toUtf8().trimmed().split('\n');
    QCOMPARE(jsonLine(lines.first())["event"].toString(), QStringLiteral("run"));
    QVERIFY2(lines.last().startsWith(end.toUtf8()), qPrintable(result.out));
}

void RecordOutputTest::pastedTime_data()
{
    QTest::addColumn<QString>("zone"); // the viewer's; the fixture's stations ran at UTC+1
    QTest::addColumn<QString>("shown");
    QTest::newRow("viewer in UTC") << "UTC0" << "2026-12-01 11:30:00 +01:00";
    QTest::newRow("viewer west of UTC") << "EST5" << "2026-12-01 11:30:00 +01:00";
    QTest::newRow("viewer at the station's offset") << "CET-1" << "2026-12-01 11:30:00";
}

// A start time shown by history, pasted into --since wherever the viewer is, finds that run and
// the runs after it, not those of the hour before or after.
void RecordOutputTest::pastedTime()
{
    QFETCH(QString, zone);
    QFETCH(QString, shown);
    const QStringList environment{"TZ=" + zone};
    const ProgramResult history = runFingerprintTest({"history", "--db", m_db, "--serial", "SN-G"}, BOUND_MS, environment);
    QCOMPARE(history.exitCode, 0);
    const QList<QByteArray> lines = history.out.toUtf8().split('\n');
    QCOMPARE(QString::fromUtf8(lines.value(1)).split(QRegularExpression("\\s{2,}")).value(0), shown);

    const ProgramResult since = runFingerprintTest({"history", "--db", m_db, "--json", "--since", shown}, BOUND_MS, environment);
    QVERIFY2(since.exitCode == 0, qPrintable(since.err));
    QStringList serials;
    for (const QByteArray &line : since.out.toUtf8().split('\n'))
        if (!line.isEmpty())
            serials << jsonLine(line)["serial"].toString();
    QCOMPARE(serials, (QStringList{"", "SN-G"})); // 12:40 UTC and 10:30 UTC; SN-F at 10:20 is before
}

QTEST_GUILESS_MAIN(RecordOutputTest)
#include "tst_recordoutput.moc"
