#pragma once

#include <QHash>
#include <QString>
#include <QVector>

class QCommandLineParser;

// What a station engineer sets once for every run and every operator: the station's settings file
// (QSettings' INI format, each key the long option's name under [General]). A value in force comes
// from the option, else the environment, else the file, else the default, and says where it came
// from, so that a value refused where it is used names the file and the key that gave it.
namespace stationsettings {

enum class Source { Option, Environment, File, Default };

struct Key
{
    const char *name;     // the long option; the file's key
    const char *variable; // the environment variable that stands for it
    bool inFile;          // a station's own (a serial or an operator is not)
    QString (*defaultValue)(); // nullptr: none
};
// Every option of the test run whose value may come from elsewhere than its command line.
const QVector<Key> &keys();

struct Setting
{
    QString value;
    Source source = Source::Default;
    QString origin; // "--db", "FINGERPRINT_TEST_DB", "db in /etc/veltrano/fingerprint-test.ini"
};

// FINGERPRINT_TEST_SETTINGS when it is set (set and empty: no settings file), else the platform's
// place: /etc/veltrano/fingerprint-test.ini, %ProgramData%\Veltrano\fingerprint-test\station.ini.
QString filePath();
QString defaultFilePath();

class StationSettings
{
public:
    // The file at path; a file the station named (mustExist) and is missing, one that cannot be
    // read, or one holding a key or value it may not hold is an error whose words name the file.
    // An empty path reads as no file.
    static StationSettings read(const QString &path, bool mustExist, QString *error);

    QString path() const { return m_path; }
    bool present() const { return m_present; }
    // option: the parser's name for it (mostly the key itself; upload's --to); parser may be null,
    // or lack the option. A key not in keys() is the option's value alone.
    Setting resolve(const QCommandLineParser *parser, const QString &option, const QString &key) const;

private:
    QString m_path;
    bool m_present = false;
    QHash<QString, QString> m_values;
};

// The process's settings, read once, at the first call; a file that cannot be used ends the
// program as a usage error, before any test.
const StationSettings &inForce();

// The value in force for the key, through inForce(): the one place the runner and its commands
// take a value that may come from elsewhere than its option.
Setting resolve(const QCommandLineParser &parser, const QString &option, const QString &key);
inline QString valueOf(const QCommandLineParser &parser, const char *option)
{
    return resolve(parser, QLatin1String(option), QLatin1String(option)).value;
}

} // namespace stationsettings
