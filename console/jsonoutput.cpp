#include "console/jsonoutput.h"

#include "console/failurewords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {

// One value in compact JSON, escaped by the library.
QByteArray encodedByLibrary(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// As the library writes it. An export of a million runs writes some forty million keys, texts
// and whole numbers, nearly all plain ASCII: those are written here as the library would, without
// a document for each; any other value is the library's.
void encode(QByteArray *line, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String: {
        const QString text = value.toString();
        const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
            return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\');
        });
        if (!plain)
            break;
        line->append('"');
        line->append(text.toLatin1());
        line->append('"');
        return;
    }
    case QJsonValue::Double: {
        // Whole numbers a double holds exactly, which the library writes without a fraction or exponent.
        const double number = value.toDouble();
        if (number != std::trunc(number) || std::abs(number) > 9007199254740992.0)
            break;
        line->append(QByteArray::number(qint64(number)));
        return;
    }
    case QJsonValue::Null:
        line->append("null");
        return;
    default:
        break;
    }
    line->append(encodedByLibrary(value));
}

} // namespace

void JsonOutput::report(int run, int cmd, int status, qint64 tMs)
{
    write({{"event", "report"}, {"cmd", cmd}, {"status", status}, {"t_ms", tMs}}, run);
}

void JsonOutput::log(int run, const QString &text, int type, qint64 tMs)
{
    write({{"event", "log"}, {"type", type}, {"text", text}, {"t_ms", tMs}}, run);
}

void JsonOutput::failure(int run, int cmd, const DeviceFailure &failure, qint64 tMs)
{
    write({{"event", "failure"},
           {"cmd", cmd},
           {"reason", failureKey(failure.reason)},
           {"error", qint64(failure.systemError)},
           {"text", failureText(failure)},
           {"t_ms", tMs}},
          run);
}

// A run that ends by a request has no end report (cmd 99): this line says so and where it was.
void JsonOutput::runInterrupted(int run, int, int step, int exitCode, qint64 tMs)
{
    write({{"event", "end"},
           {"verdict", "interrupted"},
           {"step", step ? QJsonValue(step) : QJsonValue()},
           {"exit_code", exitCode},
           {"t_ms", tMs}},
          run);
}

void JsonOutput::summary(const RunSummary &summary)
{
    QJsonObject failedSteps;
    for (auto it = summary.failedSteps.cbegin(); it != summary.failedSteps.cend(); ++it)
        failedSteps.insert(QString::number(it.key()), it.value());

    write({{"event", "summary"},
           {"runs", summary.runs},
           {"passed", summary.passed},
           {"failed", summary.failed},
           {"failed_steps", failedSteps},
           {"median_ms", summary.medianMs},
           {"slowest_ms", summary.slowestMs}});
}

void JsonOutput::write(Fields fields, int run)
{
    if (run > 0)
        fields.append({"run", run});

    // QJsonObject would sort the keys; scripts that read these lines were shown them in this
    // order, with "event" first.
    QByteArray line = "{";
    for (const auto &field : fields) {
        if (line.size() > 1)
            line += ',';
        encode(&line, field.first);
        line += ':';
        encode(&line, field.second);
    }
    line += "}\n";

    m_out << line;
    if (m_flush == Flush::EachLine)
        m_out.flush();
}
