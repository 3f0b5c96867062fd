// The start-up floor: the program's entry with a bare main window of the same fixed size. With
// --with-bars it also has the menu bar and status bar that the program's window has.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QMainWindow window;
    window.setFixedSize(800, 600);
    if (QCoreApplication::arguments().contains(QStringLiteral("--with-bars"))) {
        window.menuBar();
        window.statusBar();
    }
    window.show();
    return app.exec();
}
