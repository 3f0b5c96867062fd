// The program's exit codes are one list (console/exitcodes.h): README's table has a row for each
// of them and no other, and the --help of the run and of every command names only codes of the
// list, all of them together.

#include "console/exitcodes.h"
#include "tests/support/programs.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

// Compares the list in exitcode::meanings with two texts written for people: the README table and
// the program's own help output. Both tests reduce their text to a set of codes and compare it
// with listed() through text(), so a mismatch shows up as two readable rows of numbers. The help
// test needs the built program, which it runs for the general help and for the commands named
// there. Checks inside the loops report a duplicate row or a foreign code where it occurs; the
// closing comparison catches codes left out.
class ExitCodesTest : public QObject
{
    Q_OBJECT

private slots:
    void readmeTableIsTheList();
    void helpTextsNameTheList();
};

namespace {

QSet<int> listed()
{
    QSet<int> codes;
    for (const exitcode::Meaning &meaning : exitcode::meanings)
        codes.insert(meaning.code);
    return codes;
}

QString text(const QSet<int> &codes)
{
    // A QSet has no fixed order, so the codes are sorted first: {3, 0, 2} gives "0 2 3", and equal
    // sets give equal strings.
    QList<int> sorted = codes.values();
    std::sort(sorted.begin(), sorted.end());
    QStringList words;
    for (int code : sorted)
        words << QString::number(code);
    return words.join(' ');
}

} // namespace

void ExitCodesTest::readmeTableIsTheList()
{
    QFile readme(QStringLiteral(README_PATH));
    QVERIFY2(readme.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(readme.errorString()));
    const QString page = QString::fromUtf8(readme.readAll());
    const int table = page.indexOf(QLatin1String("| Exit code | When |"));
    QVERIFY2(table >= 0, "README has no exit code table");
    QSet<int> rows;
    // Skips the header row and the separator under it; the first line left is the first code row.
    const QStringList lines = page.mid(table).split('\n').mid(2);
    for (const QString &line : lines) {
        const QRegularExpressionMatch row = QRegularExpression(QStringLiteral("^\\| (\\d+) \\|")).match(line);
        // The first line that is not a code row ends the table, so numbers further down the page
        // are not counted.
        if (!row.hasMatch())
            break;
        QVERIFY2(!rows.contains(row.captured(1).toInt()), qPrintable(line + ": a second row for its code"));
        rows.insert(row.captured(1).toInt());
    }
    QCOMPARE(text(rows), text(listed()));
}

void ExitCodesTest::helpTextsNameTheList()
{
    const ProgramResult run = runFingerprintTest({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    // The commands as the run's help lists them, "  history   the latest runs ...".
    QStringList commands{QString()};
    const QRegularExpression commandLine(QStringLiteral("^  ([a-z-]+)  +\\S"), QRegularExpression::MultilineOption);
    // Without the heading this is empty, no command is found and the size check below fails.
    const QString listing = run.out.section(QLatin1String("commands on the records:"), 1).section(QLatin1String("\n\n"), 0, 0);
    for (auto match = commandLine.globalMatch(listing); match.hasNext();)
        commands << match.next().captured(1);
    QVERIFY2(commands.size() > 1, qPrintable("no commands in the help:\n" + run.out));

    const QSet<int> list = listed();
    QSet<int> named;
    const QRegularExpression sentence(QStringLiteral("Exit code ([^.]*)\\."));
    for (const QString &command : qAsConst(commands)) {
        const QStringList arguments = command.isEmpty() ? QStringList{QStringLiteral("--help")}
                                                        : QStringList{command, QStringLiteral("--help")};
        const ProgramResult help = runFingerprintTest(arguments);
        QCOMPARE(help.exitCode, 0);
        const QRegularExpressionMatch said = sentence.match(help.out);
        QVERIFY2(said.hasMatch(), qPrintable(arguments.join(' ') + " names no exit code"));
        for (const QString &item : said.captured(1).split(QStringLiteral(", "))) {
            // An item such as "143 on SIGTERM" gives 143.
            const int code = item.section(' ', 0, 0).toInt();
            QVERIFY2(list.contains(code), qPrintable(QStringLiteral("%1: %2 is not in console/exitcodes.h")
                                                         .arg(arguments.join(' '), item)));
            named.insert(code);
        }
    }
    // One help text may name just some codes; together they must cover the list.
    QCOMPARE(text(named), text(list));
}

QTEST_GUILESS_MAIN(ExitCodesTest)
#include "tst_exitcodes.moc"
