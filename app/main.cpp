#include "process/standardstreams.h"
#include "ui/testform.h"

#include <QApplication>

int main(int argc, char **argv)
{
    ensureStandardStreams();
    // Both are read when the application object is built, so they must come first.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    TestForm window;
    window.show();
    return app.exec();
}
