#pragma once

#include <QByteArray>
#include <QString>

namespace records {

// Rows in COPY's text format: fields split by tabs, \\N for null, a backslash before each
// backslash, tab, newline and carriage return, so any text goes in as it is; a NUL, which
// PostgreSQL's text cannot hold, keeps its place as U+FFFD.
class CopyRows
{
public:
    CopyRows &operator<<(const QString &text)
    {
        separate();
        const QByteArray utf8 = text.toUtf8();
        const char *from = utf8.constData();
        const char *const end = from + utf8.size();
        for (const char *c = from; c != end; ++c) {
            const char *escape = nullptr;
            switch (*c) {
            case '\\': escape = "\\\\"; break;
            case '\t': escape = "\\t"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\0': escape = "\xEF\xBF\xBD"; break;
            default: continue;
            }
            m_text.append(from, int(c - from)).append(escape);
            from = c + 1;
        }
        m_text.append(from, int(end - from));
        return *this;
    }
    CopyRows &operator<<(qint64 number)
    {
        separate();
        char digits[24];
        char *const end = digits + sizeof digits;
        char *first = end;
        quint64 magnitude = number < 0 ? 0 - quint64(number) : quint64(number);
        do {
            *--first = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (number < 0)
            *--first = '-';
        m_text.append(first, int(end - first));
        return *this;
    }
    CopyRows &null()
    {
        separate();
        m_text.append("\\N", 2);
        return *this;
    }
    void endRow()
    {
        m_text.append('\n');
        m_rowStart = true;
    }
    const QByteArray &text() const { return m_text; }

private:
    void separate()
    {
        if (!m_rowStart)
            m_text.append('\t');
        m_rowStart = false;
    }
    QByteArray m_text;
    bool m_rowStart = true;
};

} // namespace records
