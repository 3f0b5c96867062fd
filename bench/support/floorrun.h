#pragma once

// A run's necessary work and no more, the floor of the run figures: a start queued to a worker
// thread, which connects to a GreetingServer and waits for its greeting, makes the run's round
// trips with its waits between them where the run has them (slept as the backend sleeps), and
// sends its reports back to the starting thread as queued calls, one after each of the first
// round trips and the last (the end report) once the connection is closed.

#include <QObject>
#include <QThread>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FloorShape
{
    struct Wait
    {
        int afterRoundTrips = 0;
        std::uint32_t ms = 0;
    };
    std::vector<Wait> waits; // in the order of afterRoundTrips
    int requests = 0;
    int reports = 1; // the end report included
};

class FloorRun
{
public:
    // Reports arrive on the constructing thread's event loop: (index, last).
    using Report = std::function<void(int, bool)>;

    FloorRun(std::string socketPath, FloorShape shape, Report report);
    ~FloorRun();
    FloorRun(const FloorRun &) = delete;
    FloorRun &operator=(const FloorRun &) = delete;

    void start();
    bool failed() const { return m_failed; } // read after the end report

private:
    void run();
    void report(int index, bool last);

    const std::string m_socketPath;
    const FloorShape m_shape;
    const Report m_report;
    QObject m_home; // on the constructing thread
    QObject m_worker;
    QThread m_thread;
    bool m_failed = false;
};
