#include "console/humanoutput.h"

#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QTextStream>

#include <charconv>

namespace {

// Room for a qint64's digits, its sign, the point and " s" or " ms)".
constexpr int NUMBER_ROOM = 32;
constexpr int TIME_WIDTH = 9;
constexpr int TAG_WIDTH = 6;
constexpr char RESET[] = "\x1b[0m";
// Two colour codes and their resets, the two spaces and the one before the text.
constexpr int LINE_ROOM = 4 * int(sizeof "\x1b[1;32m") + TIME_WIDTH + TAG_WIDTH + 3;

// Times are whole milliseconds, so their seconds are the integer part and three digits, the same
// text as the double formatted to three places; a line per report is printed at the engine's pace,
// and going through the locale's double formatting was most of what printing a line cost.
int formatSeconds(char (&text)[NUMBER_ROOM], qint64 ms)
{
    char *end = text;
    quint64 magnitude = quint64(ms);
    if (ms < 0) {
        *end++ = '-';
        magnitude = 0 - magnitude;
    }
    end = std::to_chars(end, text + NUMBER_ROOM, magnitude / 1000).ptr;
    const auto thousandths = unsigned(magnitude % 1000);
    *end++ = '.';
    *end++ = char('0' + thousandths / 100);
    *end++ = char('0' + thousandths / 10 % 10);
    *end++ = char('0' + thousandths % 10);
    *end++ = ' ';
    *end++ = 's';
    return int(end - text);
}

QString seconds(qint64 ms)
{
    char text[NUMBER_ROOM];
    return QLatin1String(text, formatSeconds(text, ms));
}

void pad(QString &line, int count)
{
    for (; count > 0; --count)
        line += QLatin1Char(' ');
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
        line(tMs, QLatin1String("Start"), Colour::None, QStringRef(&name));
        return;
    }
    const bool passed = status == STATUS_PASSED;
    const auto started = m_stepStarted.constFind(cmd);
    char took[NUMBER_ROOM];
    int tookLength = 0;
    if (started != m_stepStarted.cend()) {
        char *end = took;
        *end++ = ' ';
        *end++ = '(';
        end = std::to_chars(end, took + NUMBER_ROOM, tMs - *started).ptr;
        for (const char c : {' ', 'm', 's', ')'})
            *end++ = c;
        tookLength = int(end - took);
    }
    line(tMs, passed ? QLatin1String("Pass") : QLatin1String("Fail"), passed ? Colour::Green : Colour::Red,
         QStringRef(&name), QLatin1String(took, tookLength));
}

void HumanOutput::log(int, const QString &text, int type, qint64 tMs)
{
    int length = text.size();
    while (length > 0 && text.at(length - 1) == QLatin1Char('\n'))
        --length;
    if (type == LOG_PROMPT)
        line(tMs, QLatin1String("Prompt"), Colour::Yellow, text.leftRef(length));
    else
        line(tMs, QLatin1String("Log"), Colour::None, text.leftRef(length));
}

void HumanOutput::runEnded(int run, int runs, bool passed, qint64 durationMs)
{
    const QString which = run > 0 ? QStringLiteral("run %1 of %2, ").arg(run).arg(runs) : QString();
    const QString word = passed ? QStringLiteral("Pass") : QStringLiteral("Fail");
    flushLine(QStringLiteral("%1 (%2%3)")
                  .arg(paint(word, passed ? Colour::BoldGreen : Colour::BoldRed), which, seconds(durationMs)));
}

// In place of the verdict: the run has none, and the person at the station needs to know where
// it stopped to test the unit again.
void HumanOutput::runInterrupted(int run, int runs, int step, int, qint64 tMs)
{
    const QString which = run > 0 ? QStringLiteral("run %1 of %2, ").arg(run).arg(runs) : QString();
    const QString where = step ? QStringLiteral(" in %1").arg(stepName(step)) : QString();
    flushLine(QStringLiteral("%1%2 (%3%4)").arg(paint(QStringLiteral("Interrupted"), Colour::Yellow), where, which,
                                                 seconds(tMs)));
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

// The step lines are most of the output, so each is built in one string, with no temporary
// per piece.
void HumanOutput::line(qint64 tMs, QLatin1String tag, Colour tagColour, const QStringRef &text,
                       QLatin1String suffix)
{
    char time[NUMBER_ROOM];
    const int timeLength = formatSeconds(time, tMs);
    QString line;
    line.reserve(LINE_ROOM + text.size() + suffix.size());
    const char *timeColour = colourCode(Colour::Dim);
    const char *tagCode = colourCode(tagColour);

    if (timeColour)
        line += QLatin1String(timeColour);
    pad(line, TIME_WIDTH - timeLength);
    line += QLatin1String(time, timeLength);
    if (timeColour)
        line += QLatin1String(RESET);
    line += QLatin1String("  ");
    if (tagCode)
        line += QLatin1String(tagCode);
    line += tag;
    pad(line, TAG_WIDTH - tag.size());
    if (tagCode)
        line += QLatin1String(RESET);
    line += QLatin1Char(' ');
    line += text;
    line += suffix;
    flushLine(line);
}

const char *HumanOutput::colourCode(Colour colour) const
{
    if (!m_colour)
        return nullptr;
    switch (colour) {
    case Colour::None:
        break;
    case Colour::Green:
        return "\x1b[32m";
    case Colour::Red:
        return "\x1b[31m";
    case Colour::Yellow:
        return "\x1b[33m";
    case Colour::Dim:
        return "\x1b[2m";
    case Colour::BoldGreen:
        return "\x1b[1;32m";
    case Colour::BoldRed:
        return "\x1b[1;31m";
    }
    return nullptr;
}

QString HumanOutput::paint(const QString &text, Colour colour) const
{
    const char *code = colourCode(colour);
    if (!code)
        return text;
    return QLatin1String(code) + text + QLatin1String(RESET);
}

void HumanOutput::flushLine(const QString &text)
{
    m_out << text << '\n';
    m_out.flush();
}
