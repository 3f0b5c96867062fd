#pragma once

#include "sensormodel.h"

#include <QObject>
#include <QString>

// Serves the model on one local socket. Each connection gets the greeting, then one reply per
// request in order; a slow driver answer holds back only its own connection.
class SensorServer : public QObject
{
    Q_OBJECT
public:
    SensorServer(SensorModel &model, QObject *parent = nullptr);
    ~SensorServer() override;

    // Creates the socket's folder (0700) and the socket (0600), replacing a stale socket. On
    // failure returns false with a message for the user.
    bool listen(const QString &path, bool defaultLocation, QString &error);

private:
    class Listener;
    class Connection;
    void accept(int descriptor);
    void serve(Connection *connection);

    SensorModel &m_model;
    Listener *m_listener;
};
