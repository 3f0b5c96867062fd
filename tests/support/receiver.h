#pragma once

// Stands where the window stands: on the thread that makes it, connected to a TestThread object
// by name as the window is, so the reports arrive as queued calls just as they do there.

#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

class QThread;

class Receiver : public QObject
{
    Q_OBJECT

public:
    explicit Receiver(QObject *testThread);

    QList<QPair<int, int>> reports; // (cmd, status), in arrival order
    QStringList events;             // "report 101 2", "log 1 Do not touch sensor...", in arrival order
    QSet<QThread *> threads;        // the threads the slots ran on

    void clear();
    int runsEnded() const;   // reports of step 99
    bool ended() const;      // the last report is step 99
    int verdict() const;     // the status of the last report
    int failedStep() const;  // the first step that failed, or 0

public slots:
    void onTestReturn(int cmd, int status);
    void onDebugLog(QString log, int type);
};
