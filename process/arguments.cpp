#include "process/arguments.h"

namespace {

// Python's "surrogateescape" spelling, so the escaped bytes are U+DC80 to U+DCFF.
constexpr char16_t ESCAPE_BASE = 0xDC00;

// The length of the well-formed UTF-8 sequence at `at`, or 0 when its first byte starts none.
int sequenceLength(const QByteArray &bytes, int at)
{
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

} // namespace

QString fromSystemBytes(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    int run = 0; // where the well-formed stretch being gathered began
    for (int at = 0; at < bytes.size();) {
        const int length = sequenceLength(bytes, at);
        if (length > 0) {
            at += length;
            continue;
        }
        text += QString::fromUtf8(bytes.constData() + run, at - run);
        text += QChar(char16_t(ESCAPE_BASE + static_cast<unsigned char>(bytes[at])));
        run = ++at;
    }
    return text + QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
}

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << fromSystemBytes(QByteArray(argv[i]));
    return arguments;
}

QByteArray systemBytes(const QString &argument)
{
    QByteArray bytes;
    bytes.reserve(argument.size());
    int run = 0;
    for (int at = 0; at < argument.size(); ++at) {
        const char16_t unit = argument[at].unicode();
        // An escaped byte is a low surrogate with no high one before it; a pair stands for itself.
        const bool paired = at > 0 && argument[at - 1].isHighSurrogate();
        if (unit < ESCAPE_BASE + 0x80 || unit > ESCAPE_BASE + 0xFF || paired)
            continue;
        bytes += argument.midRef(run, at - run).toUtf8();
        bytes += char(unit - ESCAPE_BASE);
        run = at + 1;
    }
    return bytes + argument.midRef(run).toUtf8();
}
