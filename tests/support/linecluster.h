#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The private PostgreSQL cluster the line database's tests share (tests/support/pg-cluster, made
// and removed by the CTest fixture line_database), or one of several a test uses at once (the
// site's clusters). Each test takes a database of its own.
class LineCluster
{
public:
    // Reads the fixture's folder (by default the one LINE_DATABASE_FIXTURE names) and puts its
    // connection settings and password file in this process's environment, where libpq and the
    // runners started from here read them. False when there is none. With several clusters, the
    // last one loaded is the environment's; sql() reaches each at its own port.
    bool load(QString *error, const QString &fixture = QString());

    // A new empty database; its URL carries no password.
    QString createDatabase(const QString &name);
    QString url(const QString &database, const QString &user = QStringLiteral("line_admin")) const;

    // Runs SQL as the cluster's superuser; the rows come back one per line, columns split by '|'.
    // An SQL error fails the test that called it.
    QString sql(const QString &database, const QString &statement);
    // As that user; false and psql's message in *output when the server refused.
    bool sqlAs(const QString &user, const QString &database, const QString &statement, QString *output);

    // Each station its own role in the database, made as an administrator makes them: the SQL of
    // `fingerprint-test line-roles` run with psql. The database's schema must be there. Their
    // password is in this process's password file. False and why in *error otherwise.
    bool addStations(const QString &database, const QStringList &stations, QString *error);
    // A test engineer's login in line_reader (made by addStations), with the stations' password.
    bool addReader(const QString &database, const QString &name, QString *error);
    // The URL a station's runner is given: its own role as the user.
    QString stationUrl(const QString &database, const QString &station) const;

    // pg-cluster's stop, start and kill.
    bool control(const QString &command);

    int port() const { return m_port; }
    QString passfile() const { return m_passfile; }

private:
    QString m_state;
    QString m_passfile;
    std::unique_ptr<QTemporaryDir> m_stationPassfile;
    int m_port = 0;
};
