#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A program's arguments as its command-line parser takes them, with every byte kept: on Linux a
// path is bytes, not text, and a byte that is not part of UTF-8 would otherwise become U+FFFD and
// name another file. Such a byte becomes the lone surrogate U+DC00 + byte (shown as a replacement
// character in a message), and systemBytes() gives the path back as the system spells it.
QStringList argumentsOf(int argc, char **argv);
QString fromSystemBytes(const QByteArray &bytes);
QByteArray systemBytes(const QString &argument);
