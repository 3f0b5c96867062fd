#include "ui/testform.h"
#include "ui_testform.h"

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "engine/testthread.h"
#include "engine/testworker.h"

#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QMessageLogger>
#include <QPixmap>
#include <QTextCharFormat>
#include <QTextCursor>
#include <utility>

namespace {

const char *const STYLE_ROW_RUNNING = "background-color: rgb(255, 255, 255);color: rgb(102, 102, 102);";
const char *const STYLE_ROW_IDLE = "background-color: rgb(200, 200, 200);color: rgb(102, 102, 102);";
const char *const STYLE_VERDICT_PASS = "color: rgb(61, 190, 6);";
const char *const STYLE_VERDICT_FAIL = "color: rgb(214, 19, 19);";

const char *const PICTURE_PASSED = ":/res/res/ActionCenterCPL_2.ico";
const char *const PICTURE_RUNNING = ":/res/res/ActionCenterCPL_3.ico";
const char *const PICTURE_FAILED = ":/res/res/ActionCenterCPL_4.ico";
const char *const PICTURE_WINDOW = ":/res/res/icon.ico";

// Top to bottom as the operator sees them once the hidden delink row is out of the way.
const int ROWS_IN_ORDER[] = {CMD_DRIVER_VERSION, CMD_SENSOR_VERSION, CMD_CALIBRATE,
                             CMD_INTERRUPT_TEST, CMD_DEADPIXEL_TEST, STEP_DELINK, STEP_DETECT};

using Row = std::pair<QLabel *, QLabel *>; // text label, icon label

Row rowOf(const Ui::TestFormUi &ui, int cmd)
{
    switch (cmd) {
    case STEP_DETECT: return {ui.txtLabel_8, ui.icoLabel_8};
    case CMD_DRIVER_VERSION: return {ui.txtLabel, ui.icoLabel};
    case CMD_SENSOR_VERSION: return {ui.txtLabel_3, ui.icoLabel_3};
    case CMD_INTERRUPT_TEST: return {ui.txtLabel_6, ui.icoLabel_6};
    case CMD_CALIBRATE: return {ui.txtLabel_4, ui.icoLabel_4};
    case CMD_DEADPIXEL_TEST: return {ui.txtLabel_7, ui.icoLabel_7};
    case STEP_DELINK: return {ui.txtLabel_9, ui.icoLabel_9};
    default: return {nullptr, nullptr};
    }
}

QPixmap loadPicture(const char *path)
{
    QImage image;
    image.load(QString::fromLatin1(path));
    return QPixmap::fromImage(image);
}

// Every row as before a run: grey, with no picture.
void resetRows(const Ui::TestFormUi &ui)
{
    for (int cmd : ROWS_IN_ORDER) {
        const Row row = rowOf(ui, cmd);
        row.first->setStyleSheet(QString::fromLatin1(STYLE_ROW_IDLE));
        row.second->hide();
    }
}

} // namespace

TestForm::TestForm(QWidget *parent) : TestForm(nullptr, parent) {}

TestForm::TestForm(TestWorker &worker, QWidget *parent) : TestForm(&worker, parent) {}

TestForm::TestForm(TestWorker *givenWorker, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::TestFormUi)
    , worker(nullptr)
{
    setUpTestFormLook(*this, *ui);

    // Never deleted: the worker and its thread end with the process.
    worker = givenWorker ? givenWorker : new TestWorker;
    connect(worker->testThread, SIGNAL(onTestReturn(int, int)), this, SLOT(onTestReturn(int, int)));
    connect(worker->testThread, SIGNAL(onDebugLog(QString, int)), this, SLOT(onDebugLog(QString, int)));
}

TestForm::~TestForm()
{
    delete ui;
}

void setUpTestFormLook(QMainWindow &window, Ui::TestFormUi &ui)
{
    ui.setupUi(&window);

    window.setFixedSize(window.width(), window.height());
    window.setWindowFlags(window.windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    window.statusBar()->setSizeGripEnabled(false);
    window.setWindowTitle(QString::fromLatin1("VeltranoFingerprintTest %1").arg(QString::fromLatin1(APP_VERSION)));
    window.setWindowIcon(QIcon(loadPicture(PICTURE_WINDOW)));

    ui.label->hide();
    ui.label_2->hide();
    ui.widget_7->hide();
    // The detect row takes the place of the hidden delink row, so the visible rows have no gap.
    ui.widget_6->setGeometry(QRect(30, 280, 351, 50));
    ui.textEdit->setReadOnly(true);

    resetRows(ui);
    ui.startBtn->setFocus(Qt::OtherFocusReason);
}

void TestForm::setRowState(QLabel *textLabel, QLabel *iconLabel, int state)
{
    textLabel->setStyleSheet(QString::fromLatin1(state == STATUS_RUNNING ? STYLE_ROW_RUNNING : STYLE_ROW_IDLE));
    const char *picture = PICTURE_FAILED;
    if (state == STATUS_RUNNING) {
        onDebugLog(QString::fromLatin1("Start %1:\n").arg(textLabel->text()), LOG_NORMAL);
        picture = PICTURE_RUNNING;
    } else {
        const bool passed = state == STATUS_PASSED;
        onDebugLog(QString::fromLatin1("Test result: "), LOG_NORMAL);
        if (passed)
            onDebugLog(QString::fromLatin1("Pass\n"), LOG_PASS);
        else
            onDebugLog(QString::fromLatin1("Fail\n"), LOG_FAIL);
        onDebugLog(QString::fromLatin1("End %1.\n\n\n\n").arg(textLabel->text()), LOG_NORMAL);
        if (passed)
            picture = PICTURE_PASSED;
    }
    iconLabel->setPixmap(loadPicture(picture));
    iconLabel->show();
}

void TestForm::on_startBtn_clicked()
{
    ui->startBtn->hide();
    ui->textEdit->setText(QString());
    ui->label->hide();
    ui->label_2->hide();
    worker->startTest();
    // Safe after the request: the run's reports are queued and cannot overtake this handler.
    resetRows(*ui);
}

void TestForm::onTestReturn(int cmd, int status)
{
    QMessageLogger(nullptr, 0, nullptr).debug("cmd %d, status %d", cmd, status);
    // A standing prompt lasts only until the next report.
    ui->label->hide();
    ui->label_2->hide();

    const Row row = rowOf(*ui, cmd);
    if (row.first) {
        setRowState(row.first, row.second, status);
        return;
    }
    if (cmd != STEP_END)
        return;

    if (status == STATUS_PASSED) {
        ui->label->setText(QString::fromLatin1("Pass"));
        ui->label->setStyleSheet(QString::fromLatin1(STYLE_VERDICT_PASS));
        onDebugLog(QString::fromLatin1("All test result: "), LOG_NORMAL);
        onDebugLog(QString::fromLatin1("Pass\n\n\n\n"), LOG_PASS);
    } else {
        ui->label->setText(QString::fromLatin1("Fail"));
        ui->label->setStyleSheet(QString::fromLatin1(STYLE_VERDICT_FAIL));
    }
    ui->label->show();
    ui->label_2->hide();
    ui->startBtn->show();
    ui->startBtn->setFocus(Qt::OtherFocusReason);
}

void TestForm::onDebugLog(QString log, int type)
{
    // At the end of the document, not at the pane's own cursor: the operator may have clicked
    // into the pane or selected text in it, and a line must neither land there nor replace it.
    QTextCursor cursor(ui->textEdit->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;

    QColor colour;
    qreal pointSize = 0;
    switch (type) {
    case LOG_PROMPT:
        ui->label_2->setText(log);
        ui->label->hide();
        ui->label_2->show();
        break;
    case LOG_NORMAL:
        colour = QColor(100, 100, 100);
        pointSize = 12;
        break;
    case LOG_PASS:
        colour = QColor(61, 190, 6);
        pointSize = 18;
        break;
    case LOG_FAIL:
        colour = QColor(214, 19, 19);
        pointSize = 18;
        break;
    default:
        break;
    }
    if (pointSize > 0) {
        format.setForeground(QBrush(colour, Qt::SolidPattern));
        format.setFontPointSize(pointSize);
        cursor.insertText(log, format);
    }

    // Also for prompts and unknown types: the pane always ends up showing its end.
    ui->textEdit->moveCursor(QTextCursor::End, QTextCursor::MoveAnchor);
    ui->textEdit->clearFocus();
}
