#pragma once

// The end-to-end fixture: a virtual sensor process of a test's own, playing the test's scenario on
// a socket in a private folder, and the console runner pointed at it.

#include "tests/support/programs.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// Generous bounds for a program to come up and for a run to end on a loaded machine; a test only
// waits them out when something hangs.
constexpr int PROGRAM_START_BOUND_MS = 10000;
constexpr int RUN_BOUND_MS = 60000;

QString virtualSensorProgram();

class VirtualSensorProcess
{
public:
    VirtualSensorProcess();
    ~VirtualSensorProcess(); // stops the sensor; fails the test if the sensor ended by a fault

    // Writes the scenario, starts the sensor headless on the socket (extra arguments appended)
    // and waits until it serves; from then on this process's own backend finds it too. Its
    // standard error is forwarded, unless the test set another channel mode on process() first.
    bool start(const QByteArray &scenario, const QStringList &extra = {});
    // Runs the sensor as another user (root only), handing its folder to that user; before start().
    bool runAs(uid_t uid, gid_t gid);
    // Runs the sensor with at most this many descriptors open; before start().
    void limitDescriptors(int most);
    // Waits for a line of the sensor's standard output that starts with the text.
    bool waitForLine(const QString &start);
    // Points this process's backend at the socket, served or not.
    void pointBackendHere();
    // The environment for a program that is to find this sensor.
    QProcessEnvironment environment() const;

    QString socket() const { return m_socket; }
    // The per-user data folder of the programs started with environment(): the runner's default
    // records are in its Veltrano/fingerprint-test/records.db.
    QString dataHome() const { return m_dir.filePath(QStringLiteral("data")); }
    QString scenarioFile() const { return m_dir.filePath(QStringLiteral("scenario")); }
    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_process;
    QStringList m_launcher;
    bool m_pointedHere = false;
    bool m_serving = false; // it said it listens
};

// One whole run of the console runner against the sensor, its colour left to the runner.
struct RunnerResult
{
    int exitCode = -1; // -1: it did not end normally within RUN_BOUND_MS
    QStringList out;   // standard output, one entry per line
    QString err;
};
// Reads the process's current read channel until the piece has come; false when nothing more came
// for PROGRAM_START_BOUND_MS. What was read is in *seen.
bool readUntil(QProcess &process, const QByteArray &piece, QByteArray *seen);
void prepareRunner(QProcess &runner, const VirtualSensorProcess &sensor, const QStringList &arguments);
// What a run is given beyond its arguments.
struct RunnerOptions
{
    QStringList environment; // VARIABLE=value, over the sensor's environment
    QStringList launcher;    // a program the runner is started through (setpriv, unshare), with its arguments
    QByteArray input;        // standard input, closed after it
    Qt::SplitBehavior blankLines = Qt::KeepEmptyParts; // whether out keeps the blank lines
};
RunnerResult runRunner(const VirtualSensorProcess &sensor, const QStringList &arguments,
                       const RunnerOptions &options = {});
