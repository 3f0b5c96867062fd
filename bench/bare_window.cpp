// The start-up floor: the program's entry with a bare main window of the same fixed size.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QMainWindow window;
    window.setFixedSize(800, 600);
    window.show();
    return app.exec();
}
