#include "console/jsonoutput.h"

#include "console/failurewords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// One value in compact JSON, escaped by the library.
QByteArray encodedByLibrary(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// One object of JSON Lines, its fields in the order they are added, each key and value as the
// library writes it. An export of a million runs writes some forty million keys, texts and whole
// numbers, nearly all plain ASCII: those are written here, without a document or a copy for each;
// any other value is the library's.
class JsonLine
{
public:
    JsonLine()
    {
        m_text.reserve(192);
        m_text += '{';
    }
    template <typename Key>
    JsonLine &add(const Key &key, const QJsonValue &value)
    {
        name(key);
        switch (value.type()) {
        case QJsonValue::String: text(value.toString()); break;
        case QJsonValue::Double: {
            // Whole numbers a double holds exactly the library writes without a fraction or exponent.
            const double number = value.toDouble();
            if (number == std::trunc(number) && std::abs(number) <= 9007199254740992.0)
                whole(qint64(number));
            else
                m_text += encodedByLibrary(value);
            break;
        }
        case QJsonValue::Null: m_text += "null"; break;
        default: m_text += encodedByLibrary(value); break;
        }
        return *this;
    }
    JsonLine &add(const char *key, qint64 number)
    {
        name(QLatin1String(key));
        whole(number);
        return *this;
    }
    JsonLine &add(const char *key, const QString &value)
    {
        name(QLatin1String(key));
        text(value);
        return *this;
    }
    // The line, ended.
    const QByteArray &ended()
    {
        m_text += "}\n";
        return m_text;
    }

private:
    template <typename Key>
    void name(const Key &key)
    {
        if (m_text.size() > 1)
            m_text += ',';
        text(key);
        m_text += ':';
    }
    template <typename Text>
    void text(const Text &value)
    {
        const bool plain = std::all_of(value.begin(), value.end(), [](QChar c) {
            return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\');
        });
        if (!plain) {
            m_text += encodedByLibrary(QString(value));
            return;
        }
        const int at = m_text.size();
        m_text.resize(at + int(value.size()) + 2);
        char *out = m_text.data() + at;
        *out++ = '"';
        for (QChar c : value)
            *out++ = char(c.unicode());
        *out = '"';
    }
    void whole(qint64 number)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        m_text.append(digits, int(end - digits));
    }

    QByteArray m_text;
};

} // namespace

// The events of every run and of every record read back, written without a list of fields each.
void JsonOutput::report(int run, int cmd, int status, qint64 tMs)
{
    JsonLine line;
    line.add("event", QStringLiteral("report")).add("cmd", cmd).add("status", status).add("t_ms", tMs);
    if (run > 0)
        line.add("run", run);
    put(line.ended());
}

void JsonOutput::log(int run, const QString &text, int type, qint64 tMs)
{
    JsonLine line;
    line.add("event", QStringLiteral("log")).add("type", type).add("text", text).add("t_ms", tMs);
    if (run > 0)
        line.add("run", run);
    put(line.ended());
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
    JsonLine line;
    for (const auto &field : fields)
        line.add(field.first, field.second);
    put(line.ended());
}

void JsonOutput::put(const QByteArray &line)
{
    m_out << line;
    if (m_flush == Flush::EachLine)
        m_out.flush();
}
