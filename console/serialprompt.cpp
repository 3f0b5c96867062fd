#include "console/serialprompt.h"

#include "console/commandline.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QTextCodec>
#include <QTextStream>

namespace {

// Strictly: a byte sequence that is not UTF-8 is refused, not read as U+FFFD, and a NUL does not
// end the text (QString::fromUtf8 of a QByteArray stops at the first).
bool decodeUtf8(const QByteArray &bytes, QString *text)
{
    QTextCodec::ConverterState state;
    *text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// Read and dropped in pieces of this size.
constexpr qint64 DISCARD_PIECE = 4096;

} // namespace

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

bool SerialPrompt::next(QString *serial)
{
    for (;;) {
        // The prompt goes to stderr: stdout carries only the run, --json lines among them.
        m_err << "Serial: ";
        m_err.flush();
        QByteArray line;
        const Read read = readLine(&line);
        if (read == Read::End) {
            m_err << '\n';
            m_err.flush();
            return false;
        }
        if (read == Read::TooLong) {
            refuse(QStringLiteral("the line read is longer than %1 bytes, so it is no serial").arg(SERIAL_LINE_BOUND));
            continue;
        }
        QString text;
        if (!decodeUtf8(line, &text)) {
            refuse(QStringLiteral("the line read is not UTF-8 text (a misread?)"));
            continue;
        }
        const QString candidate = nameAsKept(text);
        if (candidate.isEmpty())
            continue;
        if (!fits(m_pattern, candidate)) {
            refuse(QStringLiteral("'%1' is not a serial of this line (pattern %2)").arg(candidate, m_pattern));
            continue;
        }
        *serial = candidate;
        return true;
    }
}

void SerialPrompt::refuse(const QString &why)
{
    m_err << QCoreApplication::applicationName() << ": " << why << "; scan it again\n";
    m_err.flush();
}

// Blocks for the scanner; a request to stop here ends the process, with nothing recorded.
SerialPrompt::Read SerialPrompt::readLine(QByteArray *line)
{
    // Room for the bound, a CR and the LF, and one byte more to see that it was passed.
    *line = m_in.readLine(SERIAL_LINE_BOUND + 3);
    if (line->isEmpty())
        return Read::End;
    const bool whole = line->endsWith('\n');
    QByteArray text = *line;
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    if (text.size() <= SERIAL_LINE_BOUND)
        return Read::Line;
    line->clear();
    for (bool ended = whole; !ended;) {
        const QByteArray piece = m_in.readLine(DISCARD_PIECE);
        ended = piece.isEmpty() || piece.endsWith('\n');
    }
    return Read::TooLong;
}
