#include "console/serialprompt.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QTextStream>

SerialPrompt::SerialPrompt(QIODevice &in, QTextStream &err, const QString &pattern)
    : m_in(in), m_err(err), m_pattern(pattern)
{
}

bool SerialPrompt::validPattern(const QString &pattern, QString *error)
{
    const QRegularExpression expression(pattern);
    *error = expression.errorString();
    return expression.isValid();
}

bool SerialPrompt::fits(const QString &pattern, const QString &serial)
{
    return pattern.isEmpty()
        || QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(serial).hasMatch();
}

QString SerialPrompt::clean(const QByteArray &line)
{
    QString serial;
    for (const QChar c : QString::fromUtf8(line)) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            serial += c;
    }
    return serial.trimmed();
}

bool SerialPrompt::next(QString *serial)
{
    for (;;) {
        // The prompt goes to stderr: stdout carries only the run, --json lines among them.
        m_err << "Serial: ";
        m_err.flush();
        // Blocks for the scanner; a request to stop here ends the process, with nothing recorded.
        const QByteArray line = m_in.readLine();
        if (line.isEmpty()) {
            m_err << '\n';
            m_err.flush();
            return false;
        }
        const QString candidate = clean(line);
        if (candidate.isEmpty())
            continue;
        if (!fits(m_pattern, candidate)) {
            m_err << QCoreApplication::applicationName() << ": '" << candidate
                  << "' is not a serial of this line (pattern " << m_pattern << "); scan it again\n";
            m_err.flush();
            continue;
        }
        *serial = candidate;
        return true;
    }
}
