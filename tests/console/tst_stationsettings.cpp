// The station's settings as the runner resolves them: an option beats the environment, which
// beats the settings file, which beats the default; and a file that cannot be used is refused
// with words that name it.

#include "console/stationsettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

using stationsettings::Source;
using stationsettings::StationSettings;

Q_DECLARE_METATYPE(stationsettings::Source)

class StationSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void precedence_data();
    void precedence();
    void refused_data();
    void refused();

private:
    QString write(const QByteArray &text);
    QTemporaryDir m_dir;
};

// A file of each row's own: QSettings keeps what it read of a path, and takes a file rewritten
// within the same second at the same size for the one it read.
QString StationSettingsTest::write(const QByteArray &text)
{
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return QString();
    return path;
}

void StationSettingsTest::init()
{
    qunsetenv("FINGERPRINT_TEST_STATION");
    qunsetenv("FINGERPRINT_TEST_UPLOAD");
}

void StationSettingsTest::cleanup()
{
    init();
}

void StationSettingsTest::precedence_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("option");      // null: not given
    QTest::addColumn<QString>("environment"); // null: not set
    QTest::addColumn<QByteArray>("file");     // the settings file's text; empty: no file
    QTest::addColumn<QString>("value");
    QTest::addColumn<Source>("source");
    QTest::addColumn<QString>("origin"); // %1 the file's path

    const QString host = QSysInfo::machineHostName();
    const QByteArray station = "[General]\nstation=ST-FILE\n";
    QTest::newRow("option beats all") << "station" << "ST-OPT" << "ST-ENV" << station << "ST-OPT" << Source::Option << "--station";
    QTest::newRow("environment beats the file") << "station" << QString() << "ST-ENV" << station << "ST-ENV"
                                                << Source::Environment << "FINGERPRINT_TEST_STATION";
    QTest::newRow("file beats the default") << "station" << QString() << QString() << station << "ST-FILE"
                                            << Source::File << "station in %1";
    QTest::newRow("an empty variable is none") << "station" << QString() << "" << station << "ST-FILE"
                                               << Source::File << "station in %1";
    QTest::newRow("default") << "station" << QString() << QString() << QByteArray() << host << Source::Default << "--station";
    QTest::newRow("a file without the key") << "station" << QString() << QString()
                                            << QByteArray("[General]\nserial-pattern=SN-.*\n") << host
                                            << Source::Default << "--station";
    QTest::newRow("keys before any section") << "station" << QString() << QString() << QByteArray("station=ST-TOP\n")
                                             << "ST-TOP" << Source::File << "station in %1";
    QTest::newRow("quoted, backslashes doubled")
        << "serial-pattern" << QString() << QString() << QByteArray("[General]\nserial-pattern=\"^SN-\\\\d{3,4}$\"\n")
        << "^SN-\\d{3,4}$" << Source::File << "serial-pattern in %1";
    QTest::newRow("the upload URL from the file")
        << "upload" << QString() << QString() << QByteArray("[General]\nupload=postgresql://st@line:5432/records\n")
        << "postgresql://st@line:5432/records" << Source::File << "upload in %1";
}

void StationSettingsTest::precedence()
{
    QFETCH(QString, key);
    QFETCH(QString, option);
    QFETCH(QString, environment);
    QFETCH(QByteArray, file);
    QFETCH(QString, value);
    QFETCH(Source, source);
    QFETCH(QString, origin);

    QCommandLineParser parser;
    parser.addOption({key, QStringLiteral("x"), QStringLiteral("V")});
    QStringList arguments{QStringLiteral("fingerprint-test")};
    if (!option.isNull())
        arguments << QStringLiteral("--") + key << option;
    QVERIFY(parser.parse(arguments));
    if (!environment.isNull())
        qputenv(key == QLatin1String("station") ? "FINGERPRINT_TEST_STATION" : "FINGERPRINT_TEST_UPLOAD", environment.toUtf8());
    const QString path = file.isEmpty() ? m_dir.filePath(QStringLiteral("none.ini")) : write(file);
    QVERIFY(!path.isEmpty());

    QString error;
    const StationSettings settings = StationSettings::read(path, false, &error);
    QCOMPARE(error, QString());
    const stationsettings::Setting setting = settings.resolve(&parser, key, key);
    QCOMPARE(setting.value, value);
    QCOMPARE(setting.source, source);
    QCOMPARE(setting.origin, QString(origin).replace(QLatin1String("%1"), QDir::toNativeSeparators(path)));
}

void StationSettingsTest::refused_data()
{
    QTest::addColumn<QByteArray>("file"); // "<folder>": a folder in the file's place; "<none>": no file
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<QString>("message"); // %1 the file's path

    QTest::newRow("a folder") << QByteArray("<folder>") << false << "the settings file %1 cannot be read: it is a folder";
    QTest::newRow("named and missing") << QByteArray("<none>") << true << "the settings file %1 does not exist";
    QTest::newRow("unknown key") << QByteArray("[General]\ndb=/x\nstaton=ST-01\n") << false
                                 << "the settings file %1 holds the key 'staton', which is not a station setting";
    QTest::newRow("a key in another section") << QByteArray("[Hooks]\nbefore-run=check\n") << false
                                              << "the settings file %1 holds the key '[Hooks] before-run'";
    QTest::newRow("a person's own key") << QByteArray("[General]\noperator=anna\n") << false
                                        << "holds the key 'operator', which is not a station setting";
    QTest::newRow("a single backslash") << QByteArray("[General]\ndb=C:\\ProgramData\\x\\records.db\n") << false
                                        << "db in %1: a backslash is written twice in this file";
    QTest::newRow("an unquoted comma") << QByteArray("[General]\nserial-pattern=^SN-[0-9]{3,4}$\n") << false
                                       << "serial-pattern in %1: a value with a comma is written in double quotes";
    QTest::newRow("a password in the URL") << QByteArray("[General]\nupload=postgresql://st:secret@line/records\n") << false
                                           << "upload in %1: the line database URL carries a password";
    QTest::newRow("a password as a parameter")
        << QByteArray("[General]\nupload=\"postgresql://st@line/records?password=secret\"\n") << false
        << "upload in %1: the line database URL carries a password";
}

void StationSettingsTest::refused()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, mustExist);
    QFETCH(QString, message);

    QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"));
    if (file == "<folder>")
        QVERIFY(QDir().mkdir(path));
    else if (file != "<none>")
        QCOMPARE(write(file), path);

    QString error;
    StationSettings::read(path, mustExist, &error);
    QVERIFY2(error.contains(QString(message).replace(QLatin1String("%1"), QDir::toNativeSeparators(path))), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
}

QTEST_GUILESS_MAIN(StationSettingsTest)
#include "tst_stationsettings.moc"
