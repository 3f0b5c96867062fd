#pragma once

#include "sim/sensormodel.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <string>

// Serves the model on one local socket. Each connection gets the greeting, then one reply per
// request in order; a slow driver answer holds back only its own connection. Whatever clients
// do, the socket stays served: connections beyond the limit are closed at once, idle or trickling
// ones after a while, one whose client left during a held reply at once, and a failed accept (no
// descriptor left) never ends the listening.
// Accepting is done on the server's thread; each connection is served by a thread that blocks in
// its socket, so a transaction costs a receive and a send and no turn of an event loop. The model
// is shared between them (it locks itself).
class SensorServer : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        int maxConnections = 64;
        int idleMs = 60000;  // no request and no reply for this long: the connection is closed
        int frameMs = 10000; // from its first byte, a request has this long to arrive whole
        int probeMs = 1000;  // how long a virtual sensor already on the socket gets to take a connection
    };

    explicit SensorServer(SensorModel &model, QObject *parent = nullptr);
    SensorServer(SensorModel &model, const Limits &limits, QObject *parent = nullptr);
    ~SensorServer() override;

    // Creates the socket's folder (0700) and the socket (0600), replacing a stale socket. The
    // path is the system's bytes. On failure returns false with a message for the user.
    bool listen(const QByteArray &path, bool defaultLocation, QString &error);

private:
    class Threads;
    void acceptPending();
    void accept(int descriptor);
    void pauseListening();

    Limits m_limits;
    int m_listener = -1;
    int m_spare = -1; // given up to take and close a connection when no descriptor is left
    std::string m_path;
    QSocketNotifier *m_listening = nullptr;
    std::unique_ptr<Threads> m_threads;
};
