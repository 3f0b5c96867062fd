#include "tests/support/linecluster.h"

#include <QFile>
#include <QProcess>
#include <QTest>

bool LineCluster::load(QString *error)
{
    m_state = qEnvironmentVariable("LINE_DATABASE_FIXTURE");
    QFile env(m_state + QStringLiteral("/env"));
    if (m_state.isEmpty() || !env.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no PostgreSQL cluster: LINE_DATABASE_FIXTURE names none (ctest starts it)");
        return false;
    }
    for (const QByteArray &line : env.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        qputenv(line.left(equals).constData(), line.mid(equals + 1));
    }
    m_port = qEnvironmentVariableIntValue("PGPORT");
    m_passfile = qEnvironmentVariable("PGPASSFILE");
    return true;
}

QString LineCluster::url(const QString &database, const QString &user) const
{
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(m_port).arg(database);
}

QString LineCluster::createDatabase(const QString &name)
{
    sql(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    sql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name));
    return url(name);
}

QString LineCluster::sql(const QString &database, const QString &statement)
{
    QProcess psql;
    psql.start(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                                        QStringLiteral("-t"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                        QStringLiteral("-d"), database, QStringLiteral("-c"), statement});
    if (!psql.waitForFinished(60000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        psql.kill();
        psql.waitForFinished();
        QTest::qFail(qPrintable(QStringLiteral("psql: %1: %2").arg(statement, QString::fromLocal8Bit(psql.readAllStandardError()))),
                     __FILE__, __LINE__);
        return QString();
    }
    return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
}

bool LineCluster::control(const QString &command)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral(PG_CLUSTER_SCRIPT), {command, m_state});
    return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}
