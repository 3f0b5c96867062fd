#pragma once

#include "records/line/linedatabase.h"
#include "records/line/retrydelay.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <memory>

class QSocketNotifier;

namespace records {

// Each run the line's database takes, as soon as it is committed, and each once. One connection
// LISTENs on LineDatabase::RUNS_CHANNEL, woken by the event loop when the server sends on it; the
// runs of the ids it is told are read and passed on. A lost connection is made again after the
// forwarder's delays (RetryDelay), and the runs received meanwhile are read by a time window of
// the server's clock, so none is missed: a run's received time is its transaction's start, which
// may be well before its commit, hence the window, and what it finds again is passed over by id.
// Every wait on the server is bounded by the LineDatabase's limits; between them the listener's
// thread waits in its event loop, so it belongs on a thread of its own (it blocks while it reads).
class LineListener : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        int firstRetryMs = RetryDelay::FIRST_MS;
        int lastRetryMs = RetryDelay::LAST_MS;
        // How far before the last time the server was heard a reconnection looks for runs.
        qint64 catchUpMs = 10 * 60 * 1000;
        // How often the server is asked its time while nothing comes (a dead connection shows).
        int heartbeatMs = 30000;
        LineDatabaseLimits limits;
    };
    // loadSince: the first connection reads the runs started since then (the summary's), and
    // passes them on before any new one.
    LineListener(const QString &url, const QDateTime &loadSince, Settings settings, QObject *parent = nullptr);
    ~LineListener() override;

public slots:
    void start();

signals:
    // Runs the listener had not passed on before. firstLoad: those started since loadSince, read
    // at the first connection (sent even when there are none); every later one is new.
    void runsArrived(const QVector<records::RunRecord> &runs, bool firstLoad);
    void stateChanged(bool connected, const QString &message);

private:
    void connectNow();
    void readNotifications();
    void heartbeat();
    void lose(const QString &error);
    void pass(QVector<RunRecord> runs, bool firstLoad);

    LineDatabase m_line;
    QDateTime m_loadSince;
    Settings m_settings;
    RetryDelay m_retry;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_reconnect;
    QTimer m_heartbeat;
    bool m_loaded = false;
    qint64 m_heardMs = 0;          // the server's clock when it was last heard
    QHash<QUuid, qint64> m_passed; // runs passed on, and the server's time then
};

} // namespace records

Q_DECLARE_METATYPE(records::RunRecord)
