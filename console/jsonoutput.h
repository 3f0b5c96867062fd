#pragma once

#include "console/runoutput.h"

#include <QJsonValue>
#include <QPair>
#include <QVector>

class QTextStream;

// JSON Lines for scripts: one object per engine report or log line, flushed at once, and with
// --repeat a closing summary object.
class JsonOutput : public RunOutput
{
public:
    enum class Flush {
        EachLine, // whoever reads the pipe sees each event as it happens
        WhenFull, // the records read back: the stream goes out as its buffer fills, and at its end
    };
    explicit JsonOutput(QTextStream &out, Flush flush = Flush::EachLine) : m_out(out), m_flush(flush) {}

    void runStarted(int, int) override {}
    void report(int run, int cmd, int status, qint64 tMs) override;
    void log(int run, const QString &text, int type, qint64 tMs) override;
    void failure(int run, int cmd, const DeviceFailure &failure, qint64 tMs) override;
    void runEnded(int, int, bool, qint64) override {}
    void runInterrupted(int run, int runs, int step, int exitCode, qint64 tMs) override;
    void summary(const RunSummary &summary) override;

    // One object of these fields in this order, "run" last when run > 0.
    using Fields = QVector<QPair<QString, QJsonValue>>;
    void write(Fields fields, int run = 0);

private:
    void put(const QByteArray &line);

    QTextStream &m_out;
    Flush m_flush;
};
