// The scenario file as the virtual sensor reads it from its command line: whatever the path
// names, the read ends within its bound.

#include "sim/scenariofile.h"
#include "tests/support/bytenamedpaths.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

class ScenarioFileTest : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
};

void ScenarioFileTest::read_data()
{
    QTest::addColumn<QByteArray>("name");   // in a private folder
    QTest::addColumn<QByteArray>("kind");   // file, fifo, fifo-written, folder, missing
    QTest::addColumn<QString>("said");      // empty: read, and its reply for 102 is 77; else in the error
    QTest::newRow("a file") << QByteArray("scenario") << QByteArray("file") << QString();
    QTest::newRow("a name that is not UTF-8") << QByteArray("scen\xff\xc3rio") << QByteArray("file") << QString();
    QTest::newRow("a named pipe with a writer") << QByteArray("pipe") << QByteArray("fifo-written") << QString();
    QTest::newRow("a named pipe nobody writes to") << QByteArray("pipe") << QByteArray("fifo")
                                                  << "pipe: not read whole within 50 ms";
    QTest::newRow("a folder") << QByteArray("folder") << QByteArray("folder") << "folder: Is a directory";
    QTest::newRow("missing") << QByteArray("missing") << QByteArray("missing") << "missing: No such file or directory";
}

void ScenarioFileTest::read()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path()) + '/' + name;
    const ByteNamedPaths made({path});
    const QByteArray text = "reply 102 77\n";
    if (kind == "file") {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, text.constData(), std::size_t(text.size())), ssize_t(text.size()));
        ::close(fd);
    } else if (kind.startsWith("fifo")) {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == "folder") {
        QCOMPARE(::mkdir(path.constData(), 0700), 0);
    }
    // The writer opens (and so waits for the reader) on a thread of its own.
    std::thread writer;
    if (kind == "fifo-written")
        writer = std::thread([&] {
            const int fd = ::open(path.constData(), O_WRONLY);
            if (fd >= 0 && ::write(fd, text.constData(), std::size_t(text.size())) == text.size())
                ::close(fd);
        });

    const ScenarioFile read = readScenarioFile(path, kind == "fifo" ? 50 : 10000);
    if (writer.joinable())
        writer.join();
    if (said.isEmpty()) {
        QVERIFY2(read.scenario, qPrintable(read.error));
        QCOMPARE(read.scenario->replies.at(102), std::optional<std::int32_t>(77));
    } else {
        QVERIFY(!read.scenario);
        QVERIFY2(read.error.contains(said), qPrintable(read.error));
    }
}

QTEST_APPLESS_MAIN(ScenarioFileTest)
#include "tst_scenariofile.moc"
