#pragma once

// QTemporaryDir removes what it holds by names it has decoded, which miss a name that is not
// UTF-8. A test that makes such names has them removed by their own bytes, in the order given
// (each as a file, else as an empty folder), also when a check fails midway.

#include <QByteArray>
#include <QVector>

#include <unistd.h>

class ByteNamedPaths
{
public:
    explicit ByteNamedPaths(QVector<QByteArray> paths) : m_paths(std::move(paths)) {}
    ~ByteNamedPaths()
    {
        for (const QByteArray &path : m_paths)
            if (::unlink(path.constData()) != 0)
                ::rmdir(path.constData());
    }
    ByteNamedPaths(const ByteNamedPaths &) = delete;
    ByteNamedPaths &operator=(const ByteNamedPaths &) = delete;

private:
    const QVector<QByteArray> m_paths;
};
