#pragma once

#include "console/runoutput.h"

#include <QHash>
#include <QString>

class QTextStream;

// The run as a person at the station reads it: one line per step start and end, the prompts and
// the engine's log lines as they come, and the verdict.
class HumanOutput : public RunOutput
{
public:
    HumanOutput(QTextStream &out, bool colour) : m_out(out), m_colour(colour) {}

    void runStarted(int run, int runs) override;
    void report(int run, int cmd, int status, qint64 tMs) override;
    void log(int run, const QString &text, int type, qint64 tMs) override;
    void runEnded(int run, int runs, bool passed, qint64 durationMs) override;
    void runInterrupted(int run, int runs, int step, int exitCode, qint64 tMs) override;
    void summary(const RunSummary &summary) override;

private:
    enum class Colour { None, Green, Red, Yellow, Dim, BoldGreen, BoldRed };

    void line(qint64 tMs, QLatin1String tag, Colour tagColour, const QStringRef &text,
              QLatin1String suffix = QLatin1String());
    const char *colourCode(Colour colour) const; // null when the text stays plain
    QString paint(const QString &text, Colour colour) const;
    void flushLine(const QString &text);

    QTextStream &m_out;
    const bool m_colour;
    QHash<int, qint64> m_stepStarted;
};
