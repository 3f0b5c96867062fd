#include "console/lineupload.h"

#include "console/standardoutput.h"
#include "records/station/sqlitestore.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace lineupload {

namespace {

// From the forwarding thread, while the main thread writes the run on stdout: one write per
// message, so that lines never mix.
void say(const QString &message)
{
    const QByteArray line = (QCoreApplication::applicationName() + QStringLiteral(": ") + message
                             + QLatin1Char('\n')).toUtf8();
    writeStandardText(stderr, line.constData(), size_t(line.size()));
}

// What the station should hear while runs are held (refused for good by the line database): one
// line on stderr and, with --json, a "held" event. `run` as in RunOutput.
void sayHeld(const QVector<records::HeldRun> &held, JsonOutput *json, int run)
{
    if (held.isEmpty())
        return;
    const records::HeldRun &last = held.last();
    say(QStringLiteral("%1 run(s) held: the line database refused them for good and they are kept "
                       "aside in this station's records (the last: station sequence %2%3: %4); 'upload --held' lists "
                       "them, 'upload --retry-held' tries them again once the server is mended")
            .arg(held.size())
            .arg(last.stationSequence)
            .arg(last.serial.isEmpty() ? QString() : QStringLiteral(", serial %1").arg(last.serial),
                 last.reason));
    if (!json)
        return;
    QJsonArray runs;
    for (const records::HeldRun &h : held)
        runs.append(QJsonObject{{"id", h.run.toString(QUuid::WithoutBraces)},
                                {"station_sequence", h.stationSequence},
                                {"serial", h.serial},
                                {"sqlstate", h.sqlState},
                                {"reason", h.reason}});
    json->write({{"event", "held"}, {"count", held.size()}, {"runs", runs}}, run);
}

QVector<QUuid> ids(const QVector<records::HeldRun> &held)
{
    QVector<QUuid> out;
    for (const records::HeldRun &run : held)
        out.append(run.run);
    return out;
}

} // namespace

StationUpload::StationUpload(const QString &url, const QString &path, JsonOutput *json)
    : m_forwarder(
          url,
          [path](QString *error) -> std::shared_ptr<records::Outbox> {
              auto store = std::make_shared<records::SqliteStore>();
              if (!store->open(path, records::SqliteStore::Access::Write, error))
                  return nullptr;
              return store;
          },
          records::Forwarder::Settings{}, say),
      m_json(json)
{
    m_forwarder.start();
}

void StationUpload::runEnded(int run, int, bool, qint64)
{
    m_lastRun = run;
    const QVector<records::HeldRun> held = m_forwarder.held();
    sayHeld(held, m_json, run);
    m_saidHeld = ids(held);
}

void StationUpload::finish()
{
    m_forwarder.finish(FINISH_GRACE_MS);
    // Runs held after the last run's end (that run among them) are said now.
    const QVector<records::HeldRun> held = m_forwarder.held();
    if (ids(held) != m_saidHeld)
        sayHeld(held, m_json, m_lastRun);
}

} // namespace lineupload
