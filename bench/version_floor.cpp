// The floor of the runner's start: a Qt Core program with SQLite linked, which answers --version
// as the runner does (QCoreApplication, QCommandLineParser) and no more.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <sqlite3.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(sqlite3_libversion()));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
