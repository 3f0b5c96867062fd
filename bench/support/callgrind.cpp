/*
 * Runs a program to its end under callgrind and takes the instruction total from the summary on
 * standard error, with the program's own standard output discarded.
 */
#include "bench/support/callgrind.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

double callgrindInstructions(const QString &program, const QStringList &arguments, const QString &collectIn)
{
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty())
        return 0;
    QStringList options{QStringLiteral("--tool=callgrind"), QStringLiteral("--callgrind-out-file=/dev/null")};
    // Counting starts switched off and flips on entering and leaving a matching function, so code
    // outside it adds nothing.
    if (!collectIn.isEmpty())
        options << QStringLiteral("--collect-atstart=no") << QStringLiteral("--toggle-collect=") + collectIn;
    QProcess counted;
    counted.setStandardOutputFile(QProcess::nullDevice());
    counted.start(valgrind, options << program << arguments);
    // Waits at most ten minutes; a valgrind that fails to start also ends here.
    if (!counted.waitForFinished(600000) || counted.exitStatus() != QProcess::NormalExit || counted.exitCode() != 0)
        return 0;
    const auto match = QRegularExpression(QStringLiteral("Collected : (\\d+)"))
                           .match(QString::fromLocal8Bit(counted.readAllStandardError()));
    // "Collected : 1234567" gives 1234567.0, in single instructions rather than millions.
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}
