#include "console/jsonoutput.h"

#include "console/failurewords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

// One value in compact JSON, escaped by the library.
QByteArray encode(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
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
        line += encode(field.first) + ':' + encode(field.second);
    }
    line += "}\n";

    m_out << line;
    if (m_flush == Flush::EachLine)
        m_out.flush();
}
