#pragma once

#include <QMainWindow>
#include <QString>

class QLabel;
class TestWorker;

namespace Ui {
class TestFormUi;
}

// The window as an operator first sees it, built from its form with nothing behind it: its
// fonts, style sheets, pictures, menu and status bar, every row waiting. TestForm starts with it;
// the start-up benchmark's floor shows it alone, without a worker.
void setUpTestFormLook(QMainWindow &window, Ui::TestFormUi &ui);

// The program's one window: a row per check, the start button, the verdict, the hint line and
// the log pane. It learns about a run only through the two queued report slots.
class TestForm : public QMainWindow
{
    Q_OBJECT

public:
    explicit TestForm(QWidget *parent = nullptr);
    // Runs through a worker the caller built and keeps alive (tests drive a scripted sensor).
    explicit TestForm(TestWorker &worker, QWidget *parent = nullptr);
    ~TestForm() override;

private slots:
    void on_startBtn_clicked();
    void onTestReturn(int cmd, int status);
    void onDebugLog(QString log, int type);

private:
    // Both constructors: with the given worker, or, given none, one of its own once the form stands.
    TestForm(TestWorker *givenWorker, QWidget *parent);

    void setRowState(QLabel *textLabel, QLabel *iconLabel, int state);

    Ui::TestFormUi *ui;
    TestWorker *worker;
};
