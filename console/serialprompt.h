#pragma once

#include <QRegularExpression>
#include <QString>

class QIODevice;
class QTextStream;

// Asks for each unit's serial before its run, as a barcode scanner types it: a line ended by
// Enter. The scanner's framing (control characters such as STX, ETX, tab, CR, NUL) and surrounding
// blanks are dropped, as nameAsKept (console/commandline.h) drops them; an empty line, a line that
// is not UTF-8 (two misreads would otherwise read alike), a line longer than SERIAL_LINE_BOUND bytes or a serial the pattern refuses asks again.
// A longer line is read on to its end in pieces and dropped, never held whole.
constexpr int SERIAL_LINE_BOUND = 1024; // bytes before the line end; a 2D code's serial fits

class SerialPrompt
{
public:
    // pattern: a regular expression the whole serial must match; an empty one takes any.
    SerialPrompt(QIODevice &in, QTextStream &err, const QString &pattern);

    // False at the end of the input.
    bool next(QString *serial);

    // Whether the pattern is a regular expression at all, and whether a serial fits it.
    static bool validPattern(const QString &pattern, QString *error);
    static bool fits(const QString &pattern, const QString &serial);

private:
    enum class Read { Line, TooLong, End };
    Read readLine(QByteArray *line);
    void refuse(const QString &why);

    QIODevice &m_in;
    QTextStream &m_err;
    const QString m_pattern;
};
