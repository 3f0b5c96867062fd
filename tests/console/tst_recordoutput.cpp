// What the commands that read the records write, and where: export and report at whatever -o
// names (a file, stdout, a device node, a FIFO, a socket), and the text of history and of the
// exports as a terminal or a spreadsheet takes it.

#include "records/sqlitestore.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/programs.h"
#include "tests/support/storeruns.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
    result.out = program.readAllStandardOutput();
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
        got = result.out;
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

QTEST_GUILESS_MAIN(RecordOutputTest)
#include "tst_recordoutput.moc"
