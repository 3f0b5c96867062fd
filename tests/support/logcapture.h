#pragma once

// Collects the framework's debug output for the lifetime of the object.

#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString category;
        QString text;
        bool hasContext; // file, line or function given
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    QStringList texts() const;

private:
    QtMessageHandler m_previous;
};
