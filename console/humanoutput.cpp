#include "console/humanoutput.h"

#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QTextStream>

namespace {

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3) + " s";
}

} // namespace

void HumanOutput::runStarted(int run, int runs)
{
    m_stepStarted.clear();
    if (run > 0)
        flushLine(paint(QStringLiteral("Run %1 of %2").arg(run).arg(runs), Colour::Dim));
}

void HumanOutput::report(int, int cmd, int status, qint64 tMs)
{
    if (cmd == STEP_END)
        return; // runEnded gives the verdict
    const QString name = stepName(cmd);
    if (status == STATUS_RUNNING) {
        m_stepStarted.insert(cmd, tMs);
        line(tMs, QStringLiteral("Start"), Colour::None, name);
        return;
    }
    const bool passed = status == STATUS_PASSED;
    const auto started = m_stepStarted.constFind(cmd);
    const QString took = started == m_stepStarted.cend()
        ? QString()
        : QStringLiteral(" (%1 ms)").arg(tMs - *started);
    line(tMs, passed ? QStringLiteral("Pass") : QStringLiteral("Fail"),
         passed ? Colour::Green : Colour::Red, name + took);
}

void HumanOutput::log(int, const QString &text, int type, qint64 tMs)
{
    QString body = text;
    while (body.endsWith('\n'))
        body.chop(1);
    if (type == LOG_PROMPT)
        line(tMs, QStringLiteral("Prompt"), Colour::Yellow, body);
    else
        line(tMs, QStringLiteral("Log"), Colour::None, body);
}

void HumanOutput::runEnded(int run, int runs, bool passed, qint64 durationMs)
{
    const QString which = run > 0 ? QStringLiteral("run %1 of %2, ").arg(run).arg(runs) : QString();
    const QString word = passed ? QStringLiteral("Pass") : QStringLiteral("Fail");
    flushLine(QStringLiteral("%1 (%2%3)")
                  .arg(paint(word, passed ? Colour::BoldGreen : Colour::BoldRed), which, seconds(durationMs)));
}

void HumanOutput::summary(const RunSummary &summary)
{
    QStringList failedSteps;
    for (auto it = summary.failedSteps.cbegin(); it != summary.failedSteps.cend(); ++it)
        failedSteps << QStringLiteral("%1 (%2) x%3").arg(stepName(it.key())).arg(it.key()).arg(it.value());

    flushLine(QString());
    flushLine(QStringLiteral("Summary: %1 runs, %2 passed, %3 failed")
                  .arg(summary.runs)
                  .arg(paint(QString::number(summary.passed), summary.passed ? Colour::Green : Colour::None))
                  .arg(paint(QString::number(summary.failed), summary.failed ? Colour::Red : Colour::None)));
    flushLine(QStringLiteral("Failed steps: %1")
                  .arg(failedSteps.isEmpty() ? QStringLiteral("none") : failedSteps.join(", ")));
    flushLine(QStringLiteral("Run time: median %1, slowest %2")
                  .arg(seconds(summary.medianMs), seconds(summary.slowestMs)));
}

void HumanOutput::line(qint64 tMs, const QString &tag, Colour tagColour, const QString &text)
{
    flushLine(QStringLiteral("%1  %2 %3")
                  .arg(paint(seconds(tMs).rightJustified(9), Colour::Dim),
                       paint(tag.leftJustified(6), tagColour), text));
}

QString HumanOutput::paint(const QString &text, Colour colour) const
{
    if (!m_colour || colour == Colour::None)
        return text;
    const char *code = "";
    switch (colour) {
    case Colour::None:
        break;
    case Colour::Green:
        code = "\x1b[32m";
        break;
    case Colour::Red:
        code = "\x1b[31m";
        break;
    case Colour::Yellow:
        code = "\x1b[33m";
        break;
    case Colour::Dim:
        code = "\x1b[2m";
        break;
    case Colour::BoldGreen:
        code = "\x1b[1;32m";
        break;
    case Colour::BoldRed:
        code = "\x1b[1;31m";
        break;
    }
    return QLatin1String(code) + text + QLatin1String("\x1b[0m");
}

void HumanOutput::flushLine(const QString &text)
{
    m_out << text << '\n';
    m_out.flush();
}
