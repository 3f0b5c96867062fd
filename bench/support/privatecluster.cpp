/*
 * Drives the cluster script as a child process, with setup in start() and cleanup in the
 * destructor, both given the same state folder.
 */
#include "bench/support/privatecluster.h"

#include <QFile>
#include <QProcess>

namespace {
// initdb and the server's start on a loaded machine; its stop and removal.
constexpr int SETUP_BOUND_MS = 120000;
constexpr int CLEANUP_BOUND_MS = 60000;
} // namespace

bool PrivateCluster::start(QString *error)
{
    QProcess setup;
    setup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    setup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("setup"), m_state});
    setup.waitForFinished(SETUP_BOUND_MS);
    // Set whatever the script's result, so the destructor also cleans up after a setup that failed
    // halfway.
    m_made = true;
    qputenv("LINE_DATABASE_FIXTURE", QFile::encodeName(m_state));
    return setup.exitCode() == 0 && m_cluster.load(error);
}

PrivateCluster::~PrivateCluster()
{
    if (!m_made)
        return;
    QProcess cleanup;
    cleanup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("cleanup"), m_state});
    cleanup.waitForFinished(CLEANUP_BOUND_MS);
}
