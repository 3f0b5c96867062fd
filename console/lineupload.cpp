#include "console/lineupload.h"

#include "console/commandline.h"
#include "records/sqlitestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace lineupload {

QString urlOrExit(const QCommandLineParser &parser, const QString &option, bool fromEnvironment)
{
    const QString url = fromEnvironment ? optionOrEnvironment(parser, option, "FINGERPRINT_TEST_UPLOAD")
                                        : parser.value(option);
    QString error;
    if (!url.isEmpty() && !records::checkLineUrl(url, &error))
        usageError(QStringLiteral("--%1: %2").arg(option, error));
    return url;
}

namespace {

// From the forwarding thread, while the main thread writes the run on stdout: one write per
// message, so that lines never mix.
void say(const QString &message)
{
    const QByteArray line = (QCoreApplication::applicationName() + QStringLiteral(": ") + message
                             + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

StationUpload::StationUpload(const QString &url, const QString &path)
    : m_forwarder(
          url,
          [path](QString *error) -> std::shared_ptr<records::Outbox> {
              auto store = std::make_shared<records::SqliteStore>();
              if (!store->open(path, records::SqliteStore::Access::Write, error))
                  return nullptr;
              return store;
          },
          records::Forwarder::Settings{}, say)
{
    m_forwarder.start();
}

} // namespace lineupload
