#pragma once

#include <QRegularExpression>
#include <QString>

class QIODevice;
class QTextStream;

// Asks for each unit's serial before its run, as a barcode scanner types it: a line ended by
// Enter. The scanner's framing (control characters such as STX, ETX, tab, CR) and surrounding
// blanks are dropped; an empty line or a serial the pattern refuses asks again.
class SerialPrompt
{
public:
    // pattern: a regular expression the whole serial must match; an empty one takes any.
    SerialPrompt(QIODevice &in, QTextStream &err, const QString &pattern);

    // False at the end of the input.
    bool next(QString *serial);

    static QString clean(const QByteArray &line);
    // Whether the pattern is a regular expression at all, and whether a serial fits it.
    static bool validPattern(const QString &pattern, QString *error);
    static bool fits(const QString &pattern, const QString &serial);

private:
    QIODevice &m_in;
    QTextStream &m_err;
    const QString m_pattern;
};
