// The start-up floor: the program's entry and its window's visible set-up, from the same
// generated form and the same code (fonts, style sheets, pictures, menu and status bar), with no
// worker, no engine thread and no TestForm behind it. What the program takes beyond this is the
// cost of being able to run a test.

#include "process/standardstreams.h"
#include "ui/testform.h"
#include "ui_testform.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    ensureStandardStreams();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QMainWindow window;
    Ui::TestFormUi form;
    setUpTestFormLook(window, form);
    window.show();
    return app.exec();
}
