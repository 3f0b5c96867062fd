#pragma once

#include <QCoreApplication>
#include <QString>

// The form's texts are looked up under the window's class name, not under the record's.
inline QString testFormText(const char *text, const char *disambiguation)
{
    return QCoreApplication::translate("TestForm", text, disambiguation, -1);
}
