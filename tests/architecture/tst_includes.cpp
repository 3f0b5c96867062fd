// The rules of the house as docs/architecture.md writes them, in its two tables (what each folder
// may include, and what never points where), against every #include "…" of every product file:
// an include its folder may not have fails, naming the file and the rule it breaks.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Turns two Markdown tables into rules and holds include lines against them. readHouse() parses
// the page into a House; breach() places both ends of an include in their rooms with roomOf() and
// returns an empty string or the complaint. The test class loads the House once in initTestCase(),
// then uses it twice: on fixed pairs with known answers, and on the includes of the files
// productFiles() collects. Paths are plain text relative to the tree's root, with forward slashes,
// so rows and includes compare directly.
struct NeverRule
{
    QString name;
    QStringList from;
    QStringList to; // "*": any folder but its own
};

struct House
{
    QMap<QString, QStringList> mayInclude; // room (a folder with its slash, or a file) -> rooms
    QVector<NeverRule> never;
};

// Only the text between backticks counts, so a cell may hold prose around its names; a cell
// without any gives an empty list.
QStringList quoted(const QString &cell)
{
    QStringList names;
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    for (auto match = code.globalMatch(cell); match.hasNext();)
        names << match.next().captured(1);
    return names;
}

// The rows of the table under this header, each split into its cells.
QVector<QStringList> table(const QString &page, const QString &header)
{
    QVector<QStringList> rows;
    // The header must match the page character for character; otherwise the table counts as empty
    // and readHouse() reports it.
    const int at = page.indexOf(header);
    if (at < 0)
        return rows;
    const QStringList lines = page.mid(at).split('\n').mid(2); // after the header and its rule
    for (const QString &line : lines) {
        if (!line.startsWith('|'))
            break;
        // Dropping the first and last character removes the outer pipes, so "| a | b | c |" gives
        // three cells. A row must therefore end at its closing pipe, and a pipe inside a cell
        // would add a cell; readHouse() skips rows that do not have exactly three.
        rows << line.mid(1, line.size() - 2).split('|');
    }
    return rows;
}

bool readHouse(const QString &path, House *house, QString *error)
{
    QFile file(path);
    // Text mode turns CRLF into LF. A leftover carriage return would be trimmed in place of the
    // closing pipe and give each row a fourth cell.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = path + ": " + file.errorString();
        return false;
    }
    const QString page = QString::fromUtf8(file.readAll());
    // Only the first name in the folder cell becomes the key, and a second row for the same folder
    // replaces the earlier one.
    for (const QStringList &row : table(page, QStringLiteral("| folder | holds | may include |"))) {
        if (row.size() == 3 && !quoted(row[0]).isEmpty())
            house->mayInclude.insert(quoted(row[0]).first(), quoted(row[2]));
    }
    for (const QStringList &row : table(page, QStringLiteral("| rule | from | never to |"))) {
        // The rule's name is kept as written on the page, because breach() quotes it and the rows
        // of rulesCatch_data() look for it.
        if (row.size() == 3)
            house->never.append({row[0].trimmed(), quoted(row[1]), quoted(row[2])});
    }
    // Without this check a reworded header would leave a table empty, and its rules would silently
    // stop applying.
    if (house->mayInclude.isEmpty() || house->never.isEmpty()) {
        *error = path + ": the folders' table or the never table is missing";
        return false;
    }
    return true;
}

// The room of a path: its longest row, a file's own row or a folder above it; empty when none.
QString roomOf(const House &house, const QString &path)
{
    QString room;
    for (auto it = house.mayInclude.cbegin(); it != house.mayInclude.cend(); ++it) {
        const QString &row = it.key();
        // Folder rows end in a slash, so "ab/" does not claim "abc/x.h". With rows "a/" and
        // "a/b/", both hold "a/b/x.h" and the longer one, "a/b/", wins.
        const bool holds = row == path || (row.endsWith('/') && path.startsWith(row));
        if (holds && row.size() > room.size())
            room = row;
    }
    return room;
}

// A folder's rule covers the folders below it; a file's own row only itself.
bool covers(const QString &entry, const QString &room)
{
    return entry == room || (entry.endsWith('/') && room.endsWith('/') && room.startsWith(entry));
}

// Why `file` may not have `#include "include"`; empty when it may.
QString breach(const House &house, const QString &file, const QString &include)
{
    // The including file counts only through its room from here on, apart from the messages and
    // the folder of an include without a slash.
    const QString fromRoom = roomOf(house, file);
    if (fromRoom.isEmpty())
        return QStringLiteral("%1: its folder has no row in docs/architecture.md").arg(file);
    // Without a folder it is the including file's own neighbour (a generated ui_*.h, a .moc).
    const QString target = include.contains('/') ? include : file.section('/', 0, -2) + '/' + include;
    // For "ui_testform.h" in "ui/testform.cpp" the target is "ui/ui_testform.h", which then finds
    // its room like any other path.
    const QString toRoom = roomOf(house, target);
    // Returning before the never rules is what lets "*" leave out a folder's own headers.
    if (toRoom == fromRoom)
        return QString();
    const QString said = QStringLiteral("%1: #include \"%2\"").arg(file, include);
    if (toRoom.isEmpty())
        return said + QStringLiteral(": its folder has no row in docs/architecture.md");
    // The never rules come before the allow list, so they win even where a folder's row permits
    // the include, and the message names the first one broken in page order.
    for (const NeverRule &rule : house.never) {
        // The from side is matched against the room, so a single file named there takes effect
        // only if it has a row of its own in the folders' table.
        const bool from = std::any_of(rule.from.cbegin(), rule.from.cend(),
                                      [&](const QString &entry) { return covers(entry, fromRoom); });
        // The to side is matched against the target's path, so a file can be named here without
        // having its own row.
        const bool to = std::any_of(rule.to.cbegin(), rule.to.cend(), [&](const QString &entry) {
            return entry == QLatin1String("*") || entry == target || (entry.endsWith('/') && target.startsWith(entry));
        });
        if (from && to)
            return said + QStringLiteral(" breaks the rule \"%1\"").arg(rule.name);
    }
    // The room must be listed exactly: allowing "a/" does not allow "a/b/" once "a/b/" has its own
    // row.
    const QStringList allowed = house.mayInclude.value(fromRoom);
    if (!allowed.contains(toRoom))
        return said + QStringLiteral(": %1 may include only %2 (docs/architecture.md)")
                          .arg(fromRoom, allowed.isEmpty() ? QStringLiteral("its own headers") : allowed.join(", "));
    return QString();
}

// The product's sources under `folder`: tests, benchmarks, fuzz targets, hidden folders and build
// trees (a folder with a CMakeCache.txt, whatever its name) left out.
void productFiles(const QDir &tree, const QString &folder, QStringList *files)
{
    const QDir dir(tree.filePath(folder));
    if (dir.exists(QStringLiteral("CMakeCache.txt")))
        return;
    // At the root the bare name is used, since a leading slash would keep the path from matching
    // any row.
    for (const QString &name : dir.entryList({"*.c", "*.cpp", "*.h"}, QDir::Files))
        files->append(folder.isEmpty() ? name : folder + '/' + name);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // These names are skipped only at the root; a folder called "tests" further down is still
        // searched.
        if (folder.isEmpty() && (name == QLatin1String("tests") || name == QLatin1String("bench") || name == QLatin1String("fuzz")))
            continue;
        productFiles(tree, folder.isEmpty() ? name : folder + '/' + name, files);
    }
}

} // namespace

class IncludesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rulesCatch_data();
    void rulesCatch();
    void everyProductFileKeepsTheRules();

private:
    // Filled by initTestCase(), which Qt Test runs first and whose failure stops the other tests;
    // only read afterwards.
    House m_house;
};

void IncludesTest::initTestCase()
{
    QString error;
    QVERIFY2(readHouse(QStringLiteral(ARCHITECTURE_PAGE), &m_house, &error), qPrintable(error));
}

// The paths need not exist, as breach() looks only at text. The rules do come from the real page,
// so renaming a rule or changing a folder's row there can require a change here.
void IncludesTest::rulesCatch_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QString>("breach"); // a part of what is said; empty: allowed

    QTest::newRow("the window keeps nothing") << "ui/testform.cpp" << "records/station/sqlitestore.h"
                                              << "breaks the rule \"the window and the engine keep nothing\"";
    QTest::newRow("the engine keeps nothing") << "engine/testthread.cpp" << "console/runrecorder.h"
                                              << "breaks the rule \"the window and the engine keep nothing\"";
    QTest::newRow("the device layer reaches the stand-in") << "device/platform_virtual.cpp" << "sim/scenario.h"
                                                           << "\"product code never reaches the stand-in\"";
    QTest::newRow("the stand-in's Windows form reaches the stand-in") << "sim/wine/testdriver.c" << "sim/scenario.h" << "";
    QTest::newRow("the wire format takes a device header") << "wire/virtualsensorprotocol.h" << "device/platform.h"
                                                           << "\"the wire format stands alone\"";
    QTest::newRow("a record reads an option") << "records/station/sqlitestore.cpp" << "console/recordoptions.h"
                                              << "\"records know no command line\"";
    QTest::newRow("the report reaches a database") << "records/report/htmlreport.cpp" << "records/line/linedatabase.h"
                                                   << "\"the report links neither database\"";
    QTest::newRow("the run reaches the commands' table") << "console/runcommand.cpp" << "console/commands/subcommands.h"
                                                        << "\"the run never reaches the commands\"";
    // The include is the same as in the row above but the answer differs, which is possible only
    // while main.cpp and runcommand.cpp are in different rooms, so at least one needs its own row.
    QTest::newRow("main dispatches to the commands") << "console/main.cpp" << "console/commands/subcommands.h" << "";
    QTest::newRow("a command reaches the run") << "console/commands/exportcommand.cpp" << "console/consolerunner.h"
                                               << "\"the commands never reach the run\"";
    QTest::newRow("a command takes the shared options") << "console/commands/exportcommand.cpp"
                                                        << "console/recordoptions.h" << "";
    QTest::newRow("the live view reads an option") << "live/liveserver.cpp" << "console/commandline.h"
                                                   << "\"the live view knows no command line\"";
    QTest::newRow("the live view reads the line") << "live/livesummary.cpp" << "records/line/linedatabase.h" << "";
    // Gets past the never rules to the allow list, and expects its folders in the order the page
    // gives them.
    QTest::newRow("an arrow back up") << "device/sensordevice.cpp" << "engine/steps.h"
                                      << "device/ may include only wire/, posix/";
    QTest::newRow("a folder with no row") << "newroom/thing.cpp" << "records/runrecord.h"
                                          << "newroom/thing.cpp: its folder has no row";
    QTest::newRow("an include of a folder with no row") << "engine/steps.cpp" << "newroom/thing.h"
                                                        << "#include \"newroom/thing.h\": its folder has no row";
    QTest::newRow("a generated neighbour") << "ui/testform.cpp" << "ui_testform.h" << "";
}

void IncludesTest::rulesCatch()
{
    QFETCH(QString, file);
    QFETCH(QString, include);
    QFETCH(QString, breach);

    // The fetched column hides the function of the same name, hence the leading "::".
    const QString said = ::breach(m_house, file, include);
    if (breach.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(breach), qPrintable(said.isEmpty() ? QStringLiteral("allowed") : said));
}

void IncludesTest::everyProductFileKeepsTheRules()
{
    const QDir tree(QStringLiteral(SOURCE_TREE));
    QStringList files;
    productFiles(tree, QString(), &files);
    // A wrong root, or one that is itself a build tree, would yield few or no files and let the
    // test pass without checking anything.
    QVERIFY2(files.size() > 50, qPrintable(QStringLiteral("only %1 product files under %2").arg(files.size()).arg(tree.path())));

    // Multiline mode lets ^ match at each line's start. Only blanks may precede the #, so an
    // include behind // is passed over, as are those in angle brackets.
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""),
                                            QRegularExpression::MultilineOption);
    // Collected over the whole tree so that one failing run lists every breach.
    QStringList breaches;
    for (const QString &path : qAsConst(files)) {
        QFile file(tree.filePath(path));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path + ": " + file.errorString()));
        for (auto match = include.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();) {
            const QString said = breach(m_house, path, match.next().captured(1));
            if (!said.isEmpty())
                breaches << said;
        }
    }
    QVERIFY2(breaches.isEmpty(), qPrintable(breaches.join('\n')));
}

QTEST_GUILESS_MAIN(IncludesTest)
#include "tst_includes.moc"
