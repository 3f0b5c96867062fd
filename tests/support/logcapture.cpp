/*
 * Gathers Qt's log messages in one list guarded by a mutex, since they may come from several
 * threads. The constructor empties the list and installs collect(), the destructor puts the
 * earlier handler back, and the readers get copies. The list is shared by all objects, so a second
 * LogCapture clears what the first one gathered.
 */
#include "tests/support/logcapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex captureMutex;
QList<LogCapture::Line> captured;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QMutexLocker lock(&captureMutex);
    captured.append({type, QString::fromLatin1(context.category ? context.category : ""), text,
                     context.file != nullptr || context.line != 0 || context.function != nullptr});
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
    m_previous = qInstallMessageHandler(collect);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&captureMutex);
    return captured;
}

QStringList LogCapture::texts() const
{
    QStringList out;
    for (const Line &line : lines())
        out << line.text;
    return out;
}
