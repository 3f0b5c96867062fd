#include "console/consoleprogram.h"

#include "console/stopsignals.h"
#include "process/standardstreams.h"

#include <QCoreApplication>
#include <QTextCodec>

void prepareConsoleProcess()
{
    ensureStandardStreams();
    endOnStopSignals();

#ifdef Q_OS_WIN
    // Device diagnostics go to stderr, as elsewhere; Qt would send them to the debugger whenever
    // no console is attached (a station's script reading the pipes).
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    // The program's text is UTF-8, as on Linux: a line controller reads the JSON as UTF-8, and
    // the system's ANSI code page (1252 on most stations) would garble the serial "SN-Ärger" and
    // turn 序列 into "??". Consoles get the text through WriteConsoleW (standardoutput.h). Qt's
    // file functions take UTF-16 here, and SQLite, which gets its file's name from
    // QFile::encodeName, wants UTF-8 as well.
    QTextCodec::setCodecForLocale(QTextCodec::codecForMib(106));
#endif
    // Nothing here needs GLib's main loop. With Qt's own dispatcher the worker thread wakes this
    // one with a single write however many reports it sends meanwhile, not with one per report.
    qputenv("QT_NO_GLIB", "1");
}

void nameConsoleProgram()
{
    // The records' default place is the per-user data folder under these names.
    QCoreApplication::setOrganizationName(QStringLiteral("Veltrano"));
    QCoreApplication::setApplicationName(QStringLiteral("fingerprint-test"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FINGERPRINT_TEST_VERSION));
}
