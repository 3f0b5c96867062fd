// The start-up floors: the program's entry with a bare main window of the same fixed size, and
// with --text the same window holding the least text a window of this kind shows: one label and
// an empty read-only text edit, so that a font engine is loaded as in the program.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTextEdit>

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QMainWindow window;
    window.setFixedSize(800, 600);
    if (QCoreApplication::arguments().contains(QStringLiteral("--text"))) {
        auto *central = new QWidget(&window);
        auto *label = new QLabel(QStringLiteral("Driver Version Test"), central);
        label->setGeometry(30, 30, 250, 40);
        auto *pane = new QTextEdit(central);
        pane->setGeometry(410, 40, 361, 351);
        pane->setReadOnly(true);
        window.setCentralWidget(central);
    }
    window.show();
    return app.exec();
}
