#pragma once

// A benchmark's own PostgreSQL cluster: made with the tests' pg-cluster script in the folder
// given (initdb as nobody, a free loopback port), put in this process's environment as the tests
// reach theirs, and stopped and removed when this goes, however the benchmark ends.

#include "tests/support/linecluster.h"

#include <QString>

class PrivateCluster
{
public:
    explicit PrivateCluster(const QString &state) : m_state(state) {}
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster &) = delete;
    PrivateCluster &operator=(const PrivateCluster &) = delete;

    // False when the cluster could not be made (the script said why on stderr) or read (why in *error).
    bool start(QString *error);
    LineCluster &cluster() { return m_cluster; }

private:
    QString m_state;
    LineCluster m_cluster;
    bool m_made = false;
};
