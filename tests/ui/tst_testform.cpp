/*
 * Checks the test window at three depths: the bare form as setupUi() builds it, a TestForm fed
 * with reports and log lines by play(), and whole runs through the engine or in a separate demo
 * process. The data functions give the inputs and the expected look, and the tests compare row
 * styles, pictures, verdict, hint and log pane with it exactly. Forms fed by hand share the idle
 * worker that initTestCase() makes, so that slot has to run first. The tests that run the engine
 * bring a worker or a process of their own.
 */
#include "tests/support/fakeplatform.h"
#include "tests/support/logcapture.h"
#include "tests/support/programs.h"
#include "engine/steps.h"
#include "device/sensordevice.h"
#include "ui/testform.h"
#include "engine/teststatus.h"
#include "engine/testworker.h"
#include "ui_testform.h"

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// QFont::family() gives back the family that was asked for, so comparisons with this name hold on
// machines without the font too.
const QString FACE = QString::fromUtf8("微软雅黑");
// Style sheets are compared as strings, so the order of the two colours and the line break count:
// this is the text set by the form, the next one the text set by the window.
const QString ROW_STYLE_FORM = QStringLiteral("color: rgb(102, 102, 102);\nbackground-color: rgb(200, 200, 200);");
const QString ROW_STYLE_IDLE = QStringLiteral("background-color: rgb(200, 200, 200);color: rgb(102, 102, 102);");
const QString ROW_STYLE_RUNNING = QStringLiteral("background-color: rgb(255, 255, 255);color: rgb(102, 102, 102);");
const QString GREEN = QStringLiteral("color: rgb(61, 190, 6);");
const QString RED = QStringLiteral("color: rgb(214, 19, 19);");

const char *const PASSED_PICTURE = ":/res/res/ActionCenterCPL_2.ico";
const char *const RUNNING_PICTURE = ":/res/res/ActionCenterCPL_3.ico";
const char *const FAILED_PICTURE = ":/res/res/ActionCenterCPL_4.ico";

// Step code -> (text label, icon label) of its row.
const QMap<int, QPair<QString, QString>> ROWS = {
    {STEP_DETECT, {"txtLabel_8", "icoLabel_8"}},        {CMD_DRIVER_VERSION, {"txtLabel", "icoLabel"}},
    {CMD_SENSOR_VERSION, {"txtLabel_3", "icoLabel_3"}}, {CMD_INTERRUPT_TEST, {"txtLabel_6", "icoLabel_6"}},
    {CMD_CALIBRATE, {"txtLabel_4", "icoLabel_4"}},      {CMD_DEADPIXEL_TEST, {"txtLabel_7", "icoLabel_7"}},
    {STEP_DELINK, {"txtLabel_9", "icoLabel_9"}},
};

// Two QImages are equal only in the same format, so this and shown() convert to one common format
// before a comparison.
QImage picture(const char *path)
{
    return QImage(QString::fromLatin1(path)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A label without a pixmap gives a null image, which differs from each loaded picture, so a
// missing icon fails the comparison instead of crashing.
QImage shown(const QLabel *label)
{
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    return pixmap.isNull() ? QImage() : pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Ends the whole test program when the name is missing, so callers use the result without a null
// check. The search goes through all levels below the parent but does not find the parent itself.
template <typename T> T *child(const QObject &parent, const QString &name)
{
    T *found = parent.findChild<T *>(name);
    if (!found)
        qFatal("no widget %s", qPrintable(name));
    return found;
}

// One run of the window as the engine would drive it: a report, or a log line when text is set.
struct Event
{
    int code; // step code for a report, log type for a line
    int status;
    QString text;
    // Null and empty differ here: report() leaves the text null, while a log line with the text ""
    // is still a log line, as the "empty" row of logTypes needs.
    bool isLog() const { return !text.isNull(); }
};
Event report(int cmd, int status) { return {cmd, status, QString()}; }
Event line(const QString &text, int type) { return {type, 0, text}; }

// Calls the slots by name, which works even if they are not public. The form lives in the calling
// thread, so each call has finished before the next event. The compiler does not check these
// strings: a slot that gets another name or other parameter types must be changed here too.
void play(TestForm &form, const QList<Event> &events)
{
    for (const Event &e : events) {
        if (e.isLog())
            QMetaObject::invokeMethod(&form, "onDebugLog", Q_ARG(QString, e.text), Q_ARG(int, e.code));
        else
            QMetaObject::invokeMethod(&form, "onTestReturn", Q_ARG(int, e.code), Q_ARG(int, e.status));
    }
}

// A piece of the log pane as the operator sees it.
struct Piece
{
    QString text;
    QColor colour;
    qreal pointSize;
    // How many properties the character format sets. Two means the colour and the point size and
    // nothing else, so a stray bold or background shows up as a third.
    int properties;
    bool operator==(const Piece &o) const
    {
        return text == o.text && colour == o.colour && pointSize == o.pointSize && properties == o.properties;
    }
};
const QColor GREY_TEXT(100, 100, 100), GREEN_TEXT(61, 190, 6), RED_TEXT(214, 19, 19);
// Ordinary lines are 12 points, verdicts 18; pieces are compared in full, so a verdict in the
// right colour but the wrong size fails.
Piece grey(const QString &t) { return {t, GREY_TEXT, 12, 2}; }
Piece green(const QString &t) { return {t, GREEN_TEXT, 18, 2}; }
Piece red(const QString &t) { return {t, RED_TEXT, 18, 2}; }

// A fragment is a stretch of one format within one block. Line breaks therefore do not appear in
// the pieces, blank lines add none, and neighbouring texts of equal format on one line come out as
// a single piece.
QList<Piece> pieces(const QTextEdit *pane)
{
    QList<Piece> out;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            out << Piece{it.fragment().text(), f.foreground().color(), f.fontPointSize(),
                         int(f.properties().size())};
        }
    }
    return out;
}

// The four pieces a finished row leaves in the pane.
QList<Piece> rowPieces(const QString &row, bool passed)
{
    // The result line yields two pieces, because the grey "Test result: " and the coloured verdict
    // differ in format although they share a line.
    return {grey("Start " + row + ":"), grey("Test result: "), passed ? green("Pass") : red("Fail"),
            grey("End " + row + ".")};
}

} // namespace

using RowStates = QMap<int, int>; // step code -> row state

// QFETCH needs these lists known to the meta-type system. Qt already knows a QMap of int to int,
// so RowStates needs no declaration; its alias keeps the comma of the template out of the QFETCH
// macro, which would split there.
Q_DECLARE_METATYPE(QList<Event>)
Q_DECLARE_METATYPE(QList<Piece>)

namespace QTest {
// Lets QCOMPARE print a differing piece with its text, colour, size and property count instead of
// only reporting that two values differ.
template <> char *toString(const Piece &p)
{
    // Qt Test frees the returned string with delete[], so it has to be a qstrdup() copy and not
    // the temporary's own buffer.
    return qstrdup(qPrintable(QStringLiteral("%1 %2 %3pt %4 props").arg(p.text, p.colour.name()).arg(p.pointSize).arg(p.properties)));
}
} // namespace QTest

class TestFormTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order declared, this one before the others. A slot
    // ending in _data fills the table for the slot of the same name, which then runs once for each
    // row.
    void initTestCase();

    void formTree_data();
    void formTree();
    void formOrderAndStacking();
    void formTexts();
    void stateAfterConstruction();

    void run_data();
    void run();
    void codesWithoutRow_data();
    void codesWithoutRow();
    void logTypes_data();
    void logTypes();
    void selectionInThePaneIsKept_data();
    void selectionInThePaneIsKept();
    void promptsAndReports();
    void paneShowsItsEnd();

    void clickRunsTheEngine_data();
    void clickRunsTheEngine();
    void closingEndsProcess_data();
    void closingEndsProcess();

    void resourcesLoad_data();
    void resourcesLoad();

private:
    // Forms built here share one idle worker; only the end-to-end test gives the engine a sensor.
    TestWorker *idleWorker = nullptr;
};

void TestFormTest::initTestCase()
{
    // Static, because the worker keeps using the device, and the device the platform, long after
    // this function has returned.
    static FakePlatform unused;
    static SensorDevice device(unused);
    idleWorker = new TestWorker(&device);
}

// The form alone, as its description builds it, before the window moves anything.
void TestFormTest::formTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize"); // -1: no font of its own, 0: face only
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<int>("alignment"); // labels only
    QTest::addColumn<QString>("text");

    // The second value is what a QLabel has when nobody sets an alignment, so it stands for labels
    // the form leaves alone.
    const int centred = Qt::AlignCenter, plain = Qt::AlignLeft | Qt::AlignVCenter;
    // A null rectangle means that the geometry is not checked: the main window's layout places
    // this widget and the status bar.
    QTest::newRow("centralwidget") << "centralwidget" << "QWidget" << "TestForm" << QRect() << -1 << "" << 0 << "";
    struct RowSpec { const char *box, *ico, *txt; int y, width, icoY; const char *text; };
    // In order from top to bottom, 50 pixels apart, which is also the height of a box. The numbers
    // in the names do not follow that order, and the last two boxes are one pixel wider than the
    // rest.
    const RowSpec rows[] = {
        {"widget", "icoLabel", "txtLabel", 30, 350, 0, "Driver Version Test"},
        {"widget_2", "icoLabel_3", "txtLabel_3", 80, 350, 0, "Sensor Version Test"},
        {"widget_3", "icoLabel_4", "txtLabel_4", 130, 350, 0, "Sensor Calibrate"},
        {"widget_4", "icoLabel_6", "txtLabel_6", 180, 350, 5, "Sensor Interrupt Test"},
        {"widget_5", "icoLabel_7", "txtLabel_7", 230, 350, 0, "Sensor Deadpixel Test"},
        {"widget_7", "icoLabel_9", "txtLabel_9", 280, 351, 0, "Delink Test"},
        {"widget_6", "icoLabel_8", "txtLabel_8", 330, 351, 0, "Detect Test"},
    };
    for (const RowSpec &r : rows) {
        QTest::newRow(r.box) << r.box << "QWidget" << "centralwidget" << QRect(30, r.y, r.width, 50) << -1 << "" << 0 << "";
        QTest::newRow(r.ico) << r.ico << "QLabel" << r.box << QRect(275, r.icoY, 50, 50) << -1 << "" << plain << "";
        QTest::newRow(r.txt) << r.txt << "QLabel" << r.box << QRect(0, 5, 250, 40) << 14 << ROW_STYLE_FORM << centred << r.text;
    }
    // The verdict and the hint label start at the same point and overlap; formOrderAndStacking()
    // checks which of them is on top.
    QTest::newRow("label") << "label" << "QLabel" << "centralwidget" << QRect(30, 390, 351, 150) << 72 << GREEN << centred << "Pass";
    QTest::newRow("label_2") << "label_2" << "QLabel" << "centralwidget" << QRect(30, 390, 750, 150) << 28 << GREEN << plain << "";
    QTest::newRow("startBtn") << "startBtn" << "QPushButton" << "centralwidget" << QRect(470, 430, 231, 80) << 24
                              << "color: rgb(51, 51, 51);" << 0 << "Start  Test";
    QTest::newRow("textEdit") << "textEdit" << "QTextEdit" << "centralwidget" << QRect(410, 40, 361, 351) << 0 << "" << 0 << "";
    QTest::newRow("menubar") << "menubar" << "QMenuBar" << "TestForm" << QRect(0, 0, 800, 22) << -1 << "" << 0 << "";
    QTest::newRow("statusbar") << "statusbar" << "QStatusBar" << "TestForm" << QRect() << -1 << "" << 0 << "";
}

void TestFormTest::formTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);
    QFETCH(QString, styleSheet);
    QFETCH(int, alignment);
    QFETCH(QString, text);

    // A plain main window, so that the form is seen without the changes TestForm makes: its hidden
    // row, its moved row and its read-only pane, which stateAfterConstruction() checks.
    QMainWindow host;
    Ui::TestFormUi ui;
    ui.setupUi(&host);
    // setupUi() names the window it is given; the rows whose parent is "TestForm" depend on that
    // name.
    QCOMPARE(host.objectName(), QStringLiteral("TestForm"));
    QCOMPARE(host.size(), QSize(800, 600));

    QWidget *w = child<QWidget>(host, name);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    if (!geometry.isNull())
        QCOMPARE(w->geometry(), geometry);
    // Qt sets this attribute when a widget is given a font, so it tells an explicit font from one
    // that is merely inherited.
    QCOMPARE(w->testAttribute(Qt::WA_SetFont), pointSize >= 0);
    if (pointSize >= 0) {
        QCOMPARE(w->font().family(), FACE);
        // A point size of 0 in the table means that only the face was set, so the size has to be
        // the application's default.
        QCOMPARE(w->font().pointSize(), pointSize ? pointSize : QApplication::font().pointSize());
        QCOMPARE(w->font().bold(), QApplication::font().bold());
    }
    QCOMPARE(w->styleSheet(), styleSheet);
    // isHidden() asks whether the widget was hidden explicitly, so it works here although the host
    // is not shown; isVisible() would be false.
    QVERIFY(!w->isHidden());
    if (auto *label = qobject_cast<QLabel *>(w)) {
        QCOMPARE(int(label->alignment()), alignment);
        QCOMPARE(label->text(), text);
        QVERIFY(!label->hasScaledContents());
        // All the icons start with the passed picture in the form; the window hides them until
        // their row reports.
        if (name.startsWith("icoLabel"))
            QCOMPARE(shown(label), picture(PASSED_PICTURE));
    }
    if (auto *button = qobject_cast<QPushButton *>(w))
        QCOMPARE(button->text(), text);
    if (auto *pane = qobject_cast<QTextEdit *>(w)) {
        QVERIFY(pane->toPlainText().isEmpty());
        QVERIFY(!pane->isReadOnly());
    }
    if (auto *bar = qobject_cast<QMenuBar *>(w))
        QVERIFY(bar->actions().isEmpty());
}

void TestFormTest::formOrderAndStacking()
{
    QMainWindow host;
    Ui::TestFormUi ui;
    ui.setupUi(&host);

    // Creation order, walked depth first; siblings stack in this order, later above earlier.
    QStringList order;
    // A std::function because the lambda calls itself. It descends only into the central widget
    // and the row boxes, so the inner parts of the text pane and the bars stay out of the list, as
    // do Qt's own helpers with the "qt_" prefix.
    const std::function<void(QObject *)> walk = [&](QObject *o) {
        for (QObject *c : o->children()) {
            if (c->isWidgetType() && !c->objectName().startsWith("qt_")) {
                order << c->objectName();
                if (c->objectName() == "centralwidget" || c->objectName().startsWith("widget"))
                    walk(c);
            }
        }
    };
    walk(&host);
    const QStringList expected = {
        "centralwidget", "widget", "icoLabel", "txtLabel", "widget_2", "icoLabel_3", "txtLabel_3",
        "widget_3", "icoLabel_4", "txtLabel_4", "widget_4", "icoLabel_6", "txtLabel_6", "widget_5",
        "icoLabel_7", "txtLabel_7", "label", "label_2", "startBtn", "widget_6", "icoLabel_8",
        "txtLabel_8", "textEdit", "widget_7", "icoLabel_9", "txtLabel_9", "menubar", "statusbar"};
    // The names from index 20, icoLabel_8, onwards as one string, so a difference there prints the
    // names themselves. The next line compares the whole list.
    QCOMPARE(order.mid(20).join(' '), expected.mid(20).join(' '));
    QCOMPARE(order, expected);

    QCOMPARE(host.centralWidget(), ui.centralwidget);
    QCOMPARE(host.menuBar(), ui.menubar);
    QCOMPARE(host.statusBar(), ui.statusbar);

    host.show(); // lays out the central widget
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QWidget *central = ui.centralwidget;
    // The button covers x 470 to 700 and y 430 to 509, inside the hint label's 30 to 779 and 390
    // to 539. The point lies in both, so the answer shows which one is on top.
    QCOMPARE(central->childAt(585, 470), ui.startBtn);   // the button over the hint label
    QCOMPARE(central->childAt(100, 465), ui.label_2);    // the hint label over the verdict
    // Right of the verdict, which ends at x 380, below the pane, which ends at y 390, and above
    // the button: only the hint label is there.
    QCOMPARE(central->childAt(600, 400), ui.label_2);
    // childAt() passes over hidden widgets, so the verdict underneath is now the one found.
    ui.label_2->hide();
    QCOMPARE(central->childAt(100, 465), ui.label);
}

// The form's texts go through the translator under the window's name; the empty ones do not.
void TestFormTest::formTexts()
{
    class Marking : public QTranslator
    {
    public:
        // Returns its arguments joined by bars, so a text that went through the translator shows
        // its context, its source and the plural number, which is -1 when none was given.
        QString translate(const char *context, const char *source, const char *, int n) const override
        {
            return QString::fromLatin1("%1|%2|%3").arg(context, source).arg(n);
        }
        // The base class answers true as long as it has loaded no file, and installTranslator()
        // reports failure for an empty translator.
        bool isEmpty() const override { return false; }
    } marking;
    QCoreApplication::installTranslator(&marking);
    QMainWindow host;
    Ui::TestFormUi ui;
    ui.setupUi(&host);
    // Taken out before the first comparison: a failing QCOMPARE leaves the function at once, and
    // the texts are already set by now.
    QCoreApplication::removeTranslator(&marking);

    QCOMPARE(host.windowTitle(), QStringLiteral("TestForm|MainWindow|-1"));
    QCOMPARE(ui.txtLabel_6->text(), QStringLiteral("TestForm|Sensor Interrupt Test|-1"));
    QCOMPARE(ui.startBtn->text(), QStringLiteral("TestForm|Start  Test|-1"));
    QCOMPARE(ui.label->text(), QStringLiteral("TestForm|Pass|-1"));
    // Had the empty text been sent through the translator, it would read "TestForm||-1" here.
    QCOMPARE(ui.icoLabel_6->text(), QString());
    QCOMPARE(ui.label_2->text(), QString());
    QCOMPARE(shown(ui.icoLabel_9), picture(PASSED_PICTURE));
}

void TestFormTest::stateAfterConstruction()
{
    TestForm form(*idleWorker);
    QCOMPARE(form.windowTitle(), QStringLiteral("VeltranoFingerprintTest v2.1.18"));
    // Equal minimum and maximum sizes keep the operator from resizing the window.
    QCOMPARE(form.minimumSize(), QSize(800, 600));
    QCOMPARE(form.maximumSize(), QSize(800, 600));
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(!form.statusBar()->isSizeGripEnabled());
    QVERIFY(!form.windowIcon().isNull());
    QCOMPARE(form.windowIcon().pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             picture(":/res/res/icon.ico"));

    QVERIFY(child<QWidget>(form, "label")->isHidden());
    QVERIFY(child<QWidget>(form, "label_2")->isHidden());
    QVERIFY(child<QWidget>(form, "widget_7")->isHidden());
    // The form has this box at y 330. The window moves it up to 280, the place of the hidden
    // widget_7, so that no gap is left between the rows.
    QCOMPARE(child<QWidget>(form, "widget_6")->geometry(), QRect(30, 280, 351, 50));
    QVERIFY(child<QTextEdit>(form, "textEdit")->isReadOnly());
    QVERIFY(child<QTextEdit>(form, "textEdit")->toPlainText().isEmpty());
    // Going through a QMap this way yields its values, so row.first is the text label and
    // row.second the icon label.
    for (const auto &row : ROWS) {
        QVERIFY2(child<QWidget>(form, row.second)->isHidden(), qPrintable(row.second));
        QCOMPARE(child<QWidget>(form, row.first)->styleSheet(), ROW_STYLE_IDLE);
    }
    // Tells which child would have the focus, and works without showing the window.
    QCOMPARE(form.focusWidget(), child<QWidget>(form, "startBtn"));
}

void TestFormTest::run_data()
{
    QTest::addColumn<QList<Event>>("events");
    QTest::addColumn<RowStates>("rowStates"); // rows not named stay not run
    QTest::addColumn<QString>("verdict");          // empty: hidden
    QTest::addColumn<QList<Piece>>("paneEnd");      // the last pieces of the pane, in order
    QTest::addColumn<int>("paneBlocks");            // -1: not checked
    QTest::addColumn<QString>("paneTail");

    // Statuses in these events: 1 running, 2 passed, 3 failed. The service step has no row, so its
    // two reports must leave no trace in the pane.
    QList<Event> passing = {report(STEP_STOP_SERVICE, 1), report(STEP_STOP_SERVICE, 2)};
    for (int cmd : {CMD_DRIVER_VERSION, CMD_SENSOR_VERSION, CMD_CALIBRATE, CMD_INTERRUPT_TEST,
                    CMD_DEADPIXEL_TEST, STEP_DETECT}) {
        passing << report(cmd, 1);
        if (cmd == CMD_SENSOR_VERSION)
            passing << line("Sensor version 88\n", LOG_NORMAL);
        // Prompts go to the hint label and not to the pane, so these two add nothing to the
        // expected block count.
        if (cmd == STEP_DETECT)
            passing << line("Do not touch sensor...", LOG_PROMPT) << line("Place your finger on the sensor...", LOG_PROMPT);
        passing << report(cmd, 2);
    }
    passing << report(STEP_END, 2);
    RowStates allPassed;
    // The delink row has no report in this run, so it is expected to stay not run.
    for (int cmd : ROWS.keys())
        if (cmd != STEP_DELINK)
            allPassed[cmd] = STATUS_PASSED;
    // Six rows of four lines and three blank lines each, the chip line, then the verdict line,
    // three blank lines and the document's last, empty block.
    QTest::newRow("passing run") << passing << allPassed << "Pass"
                                 << (rowPieces("Detect Test", true) << grey("All test result: ") << green("Pass"))
                                 << 6 * 6 + 1 + 1 + 3 + 1
                                 << "\n\n\n\nAll test result: Pass\n\n\n\n";

    // The steps after calibration do not report, so their rows stay not run. The pane ends with
    // the failed step and gets no "All test result" line; the verdict label alone says Fail.
    const QList<Event> calibrateFails = {
        report(STEP_STOP_SERVICE, 1), report(STEP_STOP_SERVICE, 2), report(CMD_DRIVER_VERSION, 1),
        report(CMD_DRIVER_VERSION, 2), report(CMD_SENSOR_VERSION, 1), report(CMD_SENSOR_VERSION, 2),
        report(CMD_CALIBRATE, 1), report(CMD_CALIBRATE, 3), report(STEP_END, 3)};
    QTest::newRow("calibration fails")
        << calibrateFails
        << RowStates{{CMD_DRIVER_VERSION, 2}, {CMD_SENSOR_VERSION, 2}, {CMD_CALIBRATE, 3}} << "Fail"
        << (rowPieces("Sensor Version Test", true) + rowPieces("Sensor Calibrate", false)) << -1
        << "Test result: Fail\nEnd Sensor Calibrate.\n\n\n\n";

    // Neither step has a row, so the pane stays empty, which still counts as one block.
    QTest::newRow("service not stopped")
        << QList<Event>{report(STEP_STOP_SERVICE, 1), report(STEP_STOP_SERVICE, 3), report(STEP_END, 3)}
        << RowStates() << "Fail" << QList<Piece>() << 1 << "";

    // No end report, so the verdict label and the start button both have to stay hidden. The line
    // and the empty block after it make two blocks.
    QTest::newRow("step under way") << QList<Event>{report(CMD_INTERRUPT_TEST, 1)}
                                    << RowStates{{CMD_INTERRUPT_TEST, 1}} << ""
                                    << QList<Piece>{grey("Start Sensor Interrupt Test:")} << 2
                                    << "Start Sensor Interrupt Test:\n";

    // Any status but passed or running shows the fail picture.
    QTest::newRow("odd status") << QList<Event>{report(CMD_DEADPIXEL_TEST, 7)}
                                << RowStates{{CMD_DEADPIXEL_TEST, 3}} << "" << rowPieces("Sensor Deadpixel Test", false).mid(1)
                                << 6 << "Test result: Fail\nEnd Sensor Deadpixel Test.\n\n\n\n";
    // Only status 2 at the end may show Pass; 0 has to count as a failure.
    QTest::newRow("odd end status") << QList<Event>{report(STEP_END, 0)} << RowStates() << "Fail" << QList<Piece>() << 1 << "";

    // No run sends it; its row changes out of sight.
    QTest::newRow("delink row") << QList<Event>{report(STEP_DELINK, 1), report(STEP_DELINK, 2)}
                                << RowStates{{STEP_DELINK, 2}} << "" << rowPieces("Delink Test", true) << 1 + 1 + 4 + 1
                                << "Start Delink Test:\nTest result: Pass\nEnd Delink Test.\n\n\n\n";
}

void TestFormTest::run()
{
    QFETCH(QList<Event>, events);
    QFETCH(RowStates, rowStates);
    QFETCH(QString, verdict);
    QFETCH(QList<Piece>, paneEnd);
    QFETCH(int, paneBlocks);
    QFETCH(QString, paneTail);

    TestForm form(*idleWorker);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *startBtn = child<QPushButton>(form, "startBtn");
    startBtn->hide(); // as during a run
    play(form, events);

    for (auto it = ROWS.cbegin(); it != ROWS.cend(); ++it) {
        // Rows the table does not name fall back to not run, so a report that touches the wrong
        // row is caught as well.
        const int state = rowStates.value(it.key(), STATUS_NOT_RUN);
        auto *text = child<QLabel>(form, it.value().first);
        auto *icon = child<QLabel>(form, it.value().second);
        QCOMPARE(text->styleSheet(), state == STATUS_RUNNING ? ROW_STYLE_RUNNING : ROW_STYLE_IDLE);
        // The window's row label has to read the same as the name the engine gives the step.
        QCOMPARE(text->text(), stepName(it.key()));
        QCOMPARE(icon->isHidden(), state == STATUS_NOT_RUN);
        if (state != STATUS_NOT_RUN) {
            const char *expected = state == STATUS_RUNNING ? RUNNING_PICTURE
                                 : state == STATUS_PASSED  ? PASSED_PICTURE
                                                           : FAILED_PICTURE;
            QVERIFY2(shown(icon) == picture(expected), qPrintable(it.value().second));
        }
    }
    QVERIFY(child<QWidget>(form, "widget_7")->isHidden());

    auto *label = child<QLabel>(form, "label");
    // The verdict and the start button appear together at the end of a run, so an empty verdict
    // means that both are hidden.
    QCOMPARE(label->isHidden(), verdict.isEmpty());
    QVERIFY(child<QLabel>(form, "label_2")->isHidden());
    QCOMPARE(startBtn->isHidden(), verdict.isEmpty());
    if (!verdict.isEmpty()) {
        QCOMPARE(label->text(), verdict);
        QCOMPARE(label->styleSheet(), verdict == "Pass" ? GREEN : RED);
        QCOMPARE(QApplication::focusWidget(), startBtn);
    }

    auto *pane = child<QTextEdit>(form, "textEdit");
    const QList<Piece> all = pieces(pane);
    // Compares only the end of the pane. With an empty paneEnd, both sides are empty whatever the
    // pane holds, so those rows rely on the block count instead.
    QCOMPARE(all.mid(all.size() - paneEnd.size()), paneEnd);
    if (paneBlocks >= 0)
        QCOMPARE(pane->document()->blockCount(), paneBlocks);
    QVERIFY2(pane->toPlainText().endsWith(paneTail), qPrintable(pane->toPlainText().right(80)));
    // characterCount() includes the closing paragraph separator, so the last cursor position is
    // one less: an empty pane has count 1 and position 0.
    QCOMPARE(pane->textCursor().position(), pane->document()->characterCount() - 1);
}

void TestFormTest::codesWithoutRow_data()
{
    QTest::addColumn<int>("cmd");
    // Codes without a row of their own, among them zero, a negative one and one far above the
    // rest, which must not be taken for a row.
    for (int cmd : {0, -1, 97, STEP_STOP_SERVICE, CMD_DETECT_PREPARE, 108, CMD_FINGER_QUERY, 110, 111, 114, 1000})
        QTest::addRow("%d", cmd) << cmd;
}

void TestFormTest::codesWithoutRow()
{
    QFETCH(int, cmd);
    TestForm form(*idleWorker);
    // Shown first, so that the checks below can tell that a report hides both labels, even one
    // without a row.
    child<QLabel>(form, "label")->show();
    child<QLabel>(form, "label_2")->show();

    LogCapture log;
    for (int status : {1, 2, 3})
        play(form, {report(cmd, status)});

    // Each report leaves exactly one line in the log, in order of arrival; an additional message
    // from the window would fail this comparison.
    QCOMPARE(log.texts(), QStringList({QString("cmd %1, status 1").arg(cmd), QString("cmd %1, status 2").arg(cmd),
                                       QString("cmd %1, status 3").arg(cmd)}));
    for (const LogCapture::Line &l : log.lines()) {
        QCOMPARE(l.type, QtDebugMsg);
        QCOMPARE(l.category, QStringLiteral("default"));
        QVERIFY(!l.hasContext);
    }
    QVERIFY(child<QLabel>(form, "label")->isHidden());
    QVERIFY(child<QLabel>(form, "label_2")->isHidden());
    // The start button is still there: only the press hides it, not a report.
    QVERIFY(!child<QWidget>(form, "startBtn")->isHidden());
    QVERIFY(child<QTextEdit>(form, "textEdit")->toPlainText().isEmpty());
    for (const auto &row : ROWS) {
        QVERIFY(child<QWidget>(form, row.second)->isHidden());
        QCOMPARE(child<QWidget>(form, row.first)->styleSheet(), ROW_STYLE_IDLE);
    }
}

void TestFormTest::logTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Piece>>("added"); // to the pane
    QTest::addColumn<bool>("prompt");

    QTest::newRow("prompt") << LOG_PROMPT << "Place your finger on the sensor..." << QList<Piece>() << true;
    QTest::newRow("normal") << LOG_NORMAL << "Sensor version 88\n" << QList<Piece>{grey("Sensor version 88")} << false;
    QTest::newRow("pass") << LOG_PASS << "Pass\n" << QList<Piece>{green("Pass")} << false;
    QTest::newRow("fail") << LOG_FAIL << "Fail\n" << QList<Piece>{red("Fail")} << false;
    // Log text can hold angle brackets, and these have to appear as typed instead of turning the x
    // bold.
    QTest::newRow("markup stays text") << LOG_NORMAL << "<b>x</b>\n" << QList<Piece>{grey("<b>x</b>")} << false;
    QTest::newRow("empty") << LOG_FAIL << "" << QList<Piece>() << false;
    // 0 and 5 lie outside the known log types; such a line has to leave the pane as it was and
    // raise no hint.
    QTest::newRow("type 0") << 0 << "nowhere\n" << QList<Piece>() << false;
    QTest::newRow("type 5") << 5 << "nowhere\n" << QList<Piece>() << false;
}

void TestFormTest::logTypes()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QList<Piece>, added);
    QFETCH(bool, prompt);

    TestForm form(*idleWorker);
    auto *pane = child<QTextEdit>(form, "textEdit");
    auto *label = child<QLabel>(form, "label");
    auto *hint = child<QLabel>(form, "label_2");
    // Makes the verdict visible, so the check at the end can tell a prompt, which hides it, from
    // the other types, which leave it alone.
    label->show();
    // A line already there, with the pane's cursor moved back to the start, as a click there
    // leaves it: the text still goes at the end, and the cursor ends up at the end again.
    play(form, {line("Earlier\n", LOG_NORMAL)});
    // textCursor() returns a copy, so the move takes effect only through setTextCursor().
    QTextCursor start = pane->textCursor();
    start.movePosition(QTextCursor::Start);
    pane->setTextCursor(start);
    pane->setFocus();
    QCOMPARE(form.focusWidget(), pane);

    play(form, {line(text, type)});

    QCOMPARE(pieces(pane), QList<Piece>{grey("Earlier")} + added);
    QCOMPARE(pane->textCursor().position(), pane->document()->characterCount() - 1);
    // The focus has to leave the pane for each log type, including those that add no text.
    QVERIFY(form.focusWidget() != pane);
    // The prompt takes the place of the verdict: the hint appears with its text and the verdict
    // goes. Other types leave both labels as they were.
    QCOMPARE(hint->isHidden(), !prompt);
    QCOMPARE(hint->text(), prompt ? text : QString());
    QCOMPARE(label->isHidden(), prompt);
    QCOMPARE(pane->document()->defaultFont().family(), FACE);
}

void TestFormTest::selectionInThePaneIsKept_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Positions count a line break as one character. In "Hello world\nSecond\n", 0 to 5 is
    // "Hello", 0 to 12 is the first line with its break, and 6 to 15 is "world", the break and
    // "Sec".
    QTest::newRow("a word") << 0 << 5;
    QTest::newRow("the whole pane") << 0 << 12;
    QTest::newRow("across two lines") << 6 << 15;
}

// The operator selects text in the pane while a run goes on: the next lines neither replace the
// selection nor land beside it.
void TestFormTest::selectionInThePaneIsKept()
{
    QFETCH(int, from);
    QFETCH(int, to);

    TestForm form(*idleWorker);
    auto *pane = child<QTextEdit>(form, "textEdit");
    play(form, {line("Hello world\n", LOG_NORMAL), line("Second\n", LOG_NORMAL)});
    QTextCursor selection(pane->document());
    selection.setPosition(from);
    // KeepAnchor leaves the anchor at from and moves only the position, which is what makes this a
    // selection.
    selection.setPosition(to, QTextCursor::KeepAnchor);
    pane->setTextCursor(selection);

    // The first text has no line break, so "Pass" has to join the same line in its own format.
    play(form, {line("Third ", LOG_NORMAL), line("Pass\n", LOG_PASS)});

    QCOMPARE(pane->toPlainText(), QStringLiteral("Hello world\nSecond\nThird Pass\n"));
    // Skips the pieces of the first two lines, one each, and checks that the new texts have their
    // own formats and not that of the selected text.
    QCOMPARE(pieces(pane).mid(2), (QList<Piece>{grey("Third "), green("Pass")}));
    // What is kept is the selected text; the selection itself is dropped when the cursor goes to
    // the end.
    QVERIFY(!pane->textCursor().hasSelection());
}

void TestFormTest::promptsAndReports()
{
    TestForm form(*idleWorker);
    auto *hint = child<QLabel>(form, "label_2");
    // The second prompt replaces the first, so only the latest one is read back.
    play(form, {line("Do not touch sensor...", LOG_PROMPT), line("Place your finger on the sensor...", LOG_PROMPT)});
    QCOMPARE(hint->text(), QStringLiteral("Place your finger on the sensor..."));
    QVERIFY(!hint->isHidden());

    play(form, {report(STEP_DETECT, 2)});
    QVERIFY(hint->isHidden());
    // A report only hides the hint and leaves its text, so the text alone does not tell whether a
    // prompt is showing.
    QCOMPARE(hint->text(), QStringLiteral("Place your finger on the sensor..."));
}

void TestFormTest::paneShowsItsEnd()
{
    TestForm form(*idleWorker);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *pane = child<QTextEdit>(form, "textEdit");
    for (int i = 0; i < 60; ++i)
        play(form, {line(QString("line %1\n").arg(i), LOG_NORMAL)});
    // Lets pending layout and scrolling finish before the scroll bar and the cursor are measured.
    QCoreApplication::processEvents();
    // Proves that 60 lines are more than the pane can show; otherwise the cursor would be in view
    // without any scrolling.
    QVERIFY(pane->verticalScrollBar()->maximum() > 0);
    QVERIFY(pane->viewport()->rect().contains(pane->cursorRect()));
    // The text at the top left corner is no longer the first line, so the view has really moved
    // down.
    QVERIFY(pane->cursorForPosition(QPoint(5, 5)).blockNumber() > 0);
}

void TestFormTest::clickRunsTheEngine_data()
{
    QTest::addColumn<int>("failingCommand"); // 0: none
    QTest::addColumn<QString>("verdict");
    QTest::newRow("passing sensor") << 0 << "Pass";
    QTest::newRow("calibration fails") << CMD_CALIBRATE << "Fail";
}

void TestFormTest::clickRunsTheEngine()
{
    QFETCH(int, failingCommand);
    QFETCH(QString, verdict);

    // Outlive the test: the worker and its thread are never freed.
    auto *platform = new FakePlatform;
    FakePlatform::makePassing(*platform);
    platform->msPerTransaction = 1; // the finger step's budget runs out should the script go wrong
    // An empty reply makes the driver call of that command fail, in place of the passing one set
    // above.
    if (failingCommand)
        platform->replies[failingCommand] = std::nullopt;
    auto *worker = new TestWorker(new SensorDevice(*platform));

    TestForm form(*worker);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *startBtn = child<QPushButton>(form, "startBtn");
    auto *label = child<QLabel>(form, "label");
    auto *pane = child<QTextEdit>(form, "textEdit");

    // What a previous run left behind, which the press must clear before the new run reports.
    play(form, {report(CMD_DRIVER_VERSION, 1), report(CMD_DRIVER_VERSION, 3), report(STEP_END, 3)});
    QVERIFY(!label->isHidden());

    QTest::mouseClick(startBtn, Qt::LeftButton);
    // Checked straight after the click, with no turn of the event loop asked for in between, so
    // this is the work of the press itself and not of the new run's reports.
    QVERIFY(startBtn->isHidden());
    QVERIFY(label->isHidden());
    QVERIFY(pane->toPlainText().isEmpty());
    for (const auto &row : ROWS)
        QVERIFY(child<QWidget>(form, row.second)->isHidden());

    // Runs the event loop while it waits, five seconds by default, so that reports from the
    // engine's thread can reach the form. The button comes back when the run has ended.
    QTRY_VERIFY(!startBtn->isHidden());
    QCOMPARE(label->text(), verdict);
    QVERIFY(!label->isHidden());
    QCOMPARE(form.focusWidget(), startBtn);
    // The events played above left this row failed, so the passed picture can only come from the
    // new run.
    QCOMPARE(shown(child<QLabel>(form, "icoLabel")), picture(PASSED_PICTURE));
    // A run that fails at calibration does not get as far as the detect step, so that row must
    // stay without an icon.
    QCOMPARE(child<QWidget>(form, "icoLabel_8")->isHidden(), failingCommand != 0);
    if (failingCommand)
        QCOMPARE(shown(child<QLabel>(form, "icoLabel_4")), picture(FAILED_PICTURE));
    const QString text = pane->toPlainText();
    QVERIFY2(text.startsWith("Start Driver Version Test:\n"), qPrintable(text));
    QCOMPARE(text.endsWith("All test result: Pass\n\n\n\n"), failingCommand == 0);
    // The platform records the commands it is sent; a single driver version command shows that one
    // click started one run.
    QVERIFY(std::count(platform->commands.begin(), platform->commands.end(), CMD_DRIVER_VERSION) == 1);
}

void TestFormTest::closingEndsProcess_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("idle") << QStringList{"--scripted", "--close-after", "0"};
    // With --close-at, the demo closes at the first report of that step or at the end of the run,
    // whichever comes first. Without --close-after the delay is 0 ms.
    QTest::newRow("after a run") << QStringList{"--scripted", "--start", "--close-at", "99"};
    // The driver never answers: the run cannot come back on its own.
    QTest::newRow("run stuck in a driver call") << QStringList{"--scripted", "--start", "--hang-at", "104", "--close-at", "104"};
}

void TestFormTest::closingEndsProcess()
{
    QFETCH(QStringList, arguments);
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the child process show its window on a machine without a
    // display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    demo.setProcessEnvironment(env);
    // A process of its own, because the check is that closing the window ends the whole program,
    // even with a thread stuck in a driver call.
    demo.start(windowDemoProgram(), arguments);
    QVERIFY(demo.waitForStarted());
    // A guard against a hang, not a time limit of the program.
    QVERIFY2(demo.waitForFinished(60000), demo.readAllStandardError().constData());
    // A crash on the way out would also finish the process, so the kind of exit is checked along
    // with the code.
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QCOMPARE(demo.exitCode(), 0);
}

void TestFormTest::resourcesLoad_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("pictures");
    QTest::newRow("icon") << ":/res/res/icon.ico" << 1;
    QTest::newRow("passed") << PASSED_PICTURE << 5;
    QTest::newRow("running") << RUNNING_PICTURE << 5;
    QTest::newRow("failed") << FAILED_PICTURE << 5;
}

void TestFormTest::resourcesLoad()
{
    QFETCH(QString, path);
    QFETCH(int, pictures);
    QImageReader reader(path);
    // The format shows that the ICO reader is available and recognises the data.
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), pictures);
    // Loads the first picture in the resource, which therefore has to be the 48 pixel one.
    const QImage first(path);
    QCOMPARE(first.size(), QSize(48, 48));
    QVERIFY(first.hasAlphaChannel());
    QCOMPARE(first.pixelColor(0, 0).alpha(), 0); // the corner shows what is behind
    QCOMPARE(first.pixelColor(24, 24).alpha(), 255);

    // Every entry is a 32-bit bitmap with alpha, largest first; the icon resource needs that.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const QList<int> sizes = pictures == 1 ? QList<int>{48} : QList<int>{48, 32, 24, 20, 16};
    for (int i = 0; i < pictures; ++i) {
        // An ICO file starts with a 6-byte header followed by 16-byte directory entries, so entry
        // 2 begins at byte 38. The first byte of an entry is the width; bits per pixel, data size
        // and data offset follow at 6, 8 and 12.
        const auto *entry = reinterpret_cast<const uchar *>(data.constData()) + 6 + 16 * i;
        QCOMPARE(int(entry[0]), sizes[i]);
        QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32));
        const quint32 bytes = qFromLittleEndian<quint32>(entry + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        // The mask has one bit per pixel, and each of its rows is padded to 32 bits: 48 pixels
        // need 8 bytes, 20 pixels need 4.
        const int rowMask = ((sizes[i] + 31) / 32) * 4;
        // Header, pixels and mask. For 48 pixels that is 40 + 9216 + 384 = 9640 bytes.
        QCOMPARE(bytes, quint32(40 + sizes[i] * sizes[i] * 4 + rowMask * sizes[i]));
        QCOMPARE(qFromLittleEndian<quint32>(data.constData() + offset), quint32(40)); // bitmap, not PNG
    }
}

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so its moc output has to be included below it.
QTEST_MAIN(TestFormTest)
#include "tst_testform.moc"
