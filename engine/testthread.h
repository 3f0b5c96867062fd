#pragma once

#include "device/sensordevice.h"
#include "engine/teststatus.h"

#include <QObject>
#include <QString>

#include <cstdint>

// Runs test sequences on the worker thread it was moved to; every result leaves through the two
// signals, as queued calls to whoever listens on another thread.
class TestThread : public QObject
{
    Q_OBJECT

public:
    explicit TestThread(QObject *parent = nullptr);

    SensorDevice *device = nullptr; // not owned

    // Budget of the finger step, both phases together, and the fixed pause of the sequence.
    static constexpr std::int64_t FINGER_BUDGET_MS = 20000;
    static constexpr std::uint32_t PAUSE_MS = 500;

signals:
    void onTestReturn(int cmd, int status);
    void onDebugLog(QString log, int type);
    // The word the driver answered a step's command with (the driver's version, the chip's), as
    // it came, before the step judges it: also when the step fails on it. None when the call
    // itself failed.
    void onAnswer(int cmd, qint64 word);

public slots:
    void doTest();

private:
    int runSteps();
    bool detectFinger();
    int pollFinger();
    void pause();
    int ask(int command);
};
