/*
 * Drives a PostgreSQL cluster through the psql program. load() has to come first: the psql calls
 * and the URLs need the port it reads, and psql finds its other connection settings in the
 * environment it fills. sql() and sqlAs() both end in runPsql(), where psql's exit code decides
 * success. addStations() runs the SQL that fingerprint-test prints, then points PGPASSFILE at a
 * file that holds the stations' password too; addReader() builds on that password and on the roles
 * made there.
 */
#include "tests/support/linecluster.h"

#include "tests/support/programs.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QUrl>

bool LineCluster::load(QString *error, const QString &fixture)
{
    // Kept beyond this call, because control() passes the folder on to the cluster's script.
    m_state = fixture.isEmpty() ? qEnvironmentVariable("LINE_DATABASE_FIXTURE") : fixture;
    QFile env(m_state + QStringLiteral("/env"));
    // The test for an empty folder comes first, since an empty m_state would make the path /env at
    // the root of the file system.
    if (m_state.isEmpty() || !env.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no PostgreSQL cluster: LINE_DATABASE_FIXTURE names none (ctest starts it)");
        return false;
    }
    for (const QByteArray &line : env.readAll().split('\n')) {
        // Splits at the first '=' only, so a value may hold more of them. Blank lines (-1) and
        // lines with no name before the '=' (0) are skipped.
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        qputenv(line.left(equals).constData(), line.mid(equals + 1));
    }
    // Copied into the object because loading another cluster overwrites these variables, while
    // this one must still be reached at its own port.
    m_port = qEnvironmentVariableIntValue("PGPORT");
    m_passfile = qEnvironmentVariable("PGPASSFILE");
    return true;
}

QString LineCluster::url(const QString &database, const QString &user) const
{
    // In one pass: a percent-encoded user holds %3 and the like.
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user, QString::number(m_port), database);
}

QString LineCluster::createDatabase(const QString &name)
{
    // FORCE ends sessions that an earlier test left open, which would otherwise block the drop.
    // The two statements are separate calls because neither may run inside a transaction, and psql
    // runs several statements in one -c as a single transaction. The name goes in unquoted, so it
    // must be a plain lower-case identifier.
    sql(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    sql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name));
    return url(name);
}

namespace {

const char stationPassword[] = "station-password-in-tests";

// psql with the script on its standard input, as an administrator pipes one in.
bool runPsql(int port, const QString &user, const QString &database, const QStringList &arguments,
             const QByteArray &input, QString *output)
{
    QProcess psql;
    // -X skips the user's psqlrc, and -q, -A and -t leave nothing but the rows. Without
    // ON_ERROR_STOP a script read with -f would go on after an error and still exit with 0.
    psql.start(QStringLiteral("psql"), QStringList{QStringLiteral("-X"), QStringLiteral("-p"), QString::number(port), QStringLiteral("-q"), QStringLiteral("-A"),
                                                   QStringLiteral("-t"), QStringLiteral("-v"),
                                                   QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-U"), user,
                                                   QStringLiteral("-d"), database}
                                           + arguments);
    psql.write(input);
    // The end of input is what lets a script read with -f - finish; without it psql would wait
    // until the bound below.
    psql.closeWriteChannel();
    if (!psql.waitForFinished(60000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        // Matters after a timeout, so that no psql stays behind holding a session. When psql could
        // not be started there is no message, and *output ends up empty.
        psql.kill();
        psql.waitForFinished();
        *output = QString::fromUtf8(psql.readAllStandardError()).trimmed();
        return false;
    }
    *output = QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
    return true;
}

// Quotes an SQL identifier, which keeps its case and hyphens: ST"1 becomes "ST""1".
QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

} // namespace

QString LineCluster::sql(const QString &database, const QString &statement)
{
    QString output;
    if (!sqlAs(QStringLiteral("line_admin"), database, statement, &output)) {
        // qFail() records the failure but does not leave the test function, so the caller goes on
        // with an empty string, the same result as a statement without rows.
        QTest::qFail(qPrintable(QStringLiteral("psql: %1: %2").arg(statement, output)), __FILE__, __LINE__);
        return QString();
    }
    return output;
}

bool LineCluster::sqlAs(const QString &user, const QString &database, const QString &statement, QString *output)
{
    return runPsql(m_port, user, database, {QStringLiteral("-c"), statement}, {}, output);
}

bool LineCluster::addStations(const QString &database, const QStringList &stations, QString *error)
{
    // Roles outlive the databases of earlier tests; a station's role holds no privilege itself.
    QStringList names;
    // At least one station is needed: DROP ROLE without a name is a syntax error, and the call
    // returns false.
    for (const QString &station : stations)
        names << quotedName(station);
    if (!sqlAs(QStringLiteral("line_admin"), database, QStringLiteral("DROP ROLE IF EXISTS %1").arg(names.join(", ")),
               error))
        return false;
    // The command only prints the SQL; it takes effect when psql runs it below.
    const ProgramResult roles = runFingerprintTest(QStringList{QStringLiteral("line-roles")} + stations);
    if (roles.exitCode != 0) {
        *error = QStringLiteral("line-roles: exit code %1: %2").arg(roles.exitCode).arg(roles.err);
        return false;
    }
    QString passwords;
    // These lines follow the printed SQL in the same script, since ALTER ROLE needs the roles to
    // exist.
    for (const QString &name : qAsConst(names))
        passwords += QStringLiteral("ALTER ROLE %1 PASSWORD '%2';\n").arg(name, QLatin1String(stationPassword));
    if (!runPsql(m_port, QStringLiteral("line_admin"), database, {QStringLiteral("-f"), QStringLiteral("-")},
                 roles.out.toUtf8() + passwords.toUtf8(), error))
        return false;
    // The superuser's line first; every other user of the cluster is a station here.
    if (!m_stationPassfile) {
        // Made once per object: the line added below matches any database and user at this port,
        // so later stations need no new entry.
        m_stationPassfile = std::make_unique<QTemporaryDir>();
        QFile superuser(m_passfile);
        QFile both(m_stationPassfile->filePath(QStringLiteral("passfile")));
        if (!superuser.open(QIODevice::ReadOnly) || !both.open(QIODevice::WriteOnly)
            || !both.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            *error = QStringLiteral("no password file for the stations");
            // Cleared so that a later call tries again instead of taking the file as made.
            m_stationPassfile.reset();
            return false;
        }
        // libpq uses the first line that matches, so the wildcard line must come after the copied
        // ones or it would shadow the superuser's password.
        both.write(superuser.readAll());
        both.write(QStringLiteral("127.0.0.1:%1:*:*:%2\n").arg(m_port).arg(QLatin1String(stationPassword)).toUtf8());
        both.close();
        // The file lies in m_stationPassfile's folder and is removed with this object.
        qputenv("PGPASSFILE", QFile::encodeName(both.fileName()));
    }
    return true;
}

bool LineCluster::addReader(const QString &database, const QString &name, QString *error)
{
    const QString role = quotedName(name);
    // One -c holds both statements, so they succeed or fail together. The login works through the
    // wildcard line that addStations() wrote to the password file.
    return sqlAs(QStringLiteral("line_admin"), database,
                 QStringLiteral("DROP ROLE IF EXISTS %1; CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE line_reader")
                     .arg(role, QLatin1String(stationPassword)),
                 error);
}

QString LineCluster::stationUrl(const QString &database, const QString &station) const
{
    // A station's name may hold characters that would end the user part of a URL: "ST 1/A" becomes
    // "ST%201%2FA".
    return url(database, QString::fromLatin1(QUrl::toPercentEncoding(station)));
}

bool LineCluster::control(const QString &command)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script gets the command and the fixture's folder. A script that cannot start, runs over
    // a minute or exits with anything but 0 makes this false.
    script.start(QStringLiteral(PG_CLUSTER_SCRIPT), {command, m_state});
    return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}
