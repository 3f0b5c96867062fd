/*
 * Settles where each option's value comes from: the command line, the environment, the station's
 * INI file or a built-in default. The table in keys() drives both halves, since read() refuses
 * file keys it does not allow and resolve() finds the variable and the default in it. read() goes
 * over the file twice, as raw text and through QSettings, because an unescaped value no longer
 * shows how its backslashes were written. The process shares one result, which inForce() builds at
 * its first call and the free resolve() consults.
 */
#include "console/stationsettings.h"

#include "console/commandline.h"
#include "console/recordoptions.h"
#include "records/line/linedatabase.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>

namespace stationsettings {

namespace {

QString hostName()
{
    return nameAsKept(QSysInfo::machineHostName());
}

// QSettings reads a backslash as the start of an escape: C:\ProgramData\x would come out as
// "C:rogramData" and a character coded \x... A value is only taken when its text reads as it was
// written: every backslash doubled, as QSettings writes one itself.
bool backslashesDoubled(const QString &value)
{
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\'))
            continue;
        // A pair is stepped over as one, so its second backslash is not taken for the start of
        // another: C:\\x passes, C:\x fails at its only backslash, and three before a letter fail
        // at the third. A backslash that ends the value alone fails too.
        if (i + 1 < value.size() && (value[i + 1] == QLatin1Char('\\') || value[i + 1] == QLatin1Char('"')))
            ++i;
        else
            return false;
    }
    return true;
}

// The raw text of each key of the [General] section (and of the lines before any section), as the
// file has it, for the checks QSettings' reading would hide.
QHash<QString, QString> rawValues(const QByteArray &text)
{
    QHash<QString, QString> raw;
    bool general = true;
    for (QString line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('[')))
            general = line.compare(QLatin1String("[General]"), Qt::CaseInsensitive) == 0;
        const int equals = line.indexOf(QLatin1Char('='));
        // The split is at the first equals sign, so a value may hold more of them: a=b=c gives b=c
        // for a. Of two lines with the same key, the later one stays.
        if (general && equals > 0 && !line.startsWith(QLatin1Char(';')) && !line.startsWith(QLatin1Char('#')))
            raw.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return raw;
}

const Key *keyNamed(const QString &name)
{
    for (const Key &key : keys())
        if (name == QLatin1String(key.name))
            return &key;
    return nullptr;
}

} // namespace

const QVector<Key> &keys()
{
    // Defaults are kept as functions, so building the table asks for neither the host name nor a
    // path; resolve() calls one only when nothing else gave a value. The rows marked false are
    // refused in the file by read(), yet resolve() still takes them from the environment.
    static const QVector<Key> table{
        {"db", "FINGERPRINT_TEST_DB", true, recordoptions::defaultDatabasePath},
        {"station", "FINGERPRINT_TEST_STATION", true, hostName},
        {"serial-pattern", "FINGERPRINT_TEST_SERIAL_PATTERN", true, nullptr},
        {"upload", "FINGERPRINT_TEST_UPLOAD", true, nullptr},
        {"retest-limit", "FINGERPRINT_TEST_RETEST_LIMIT", true, nullptr},
        {"retest-offline", "FINGERPRINT_TEST_RETEST_OFFLINE", true, nullptr},
        {"before-run", "FINGERPRINT_TEST_BEFORE_RUN", true, nullptr},
        {"after-run", "FINGERPRINT_TEST_AFTER_RUN", true, nullptr},
        {"hook-timeout", "FINGERPRINT_TEST_HOOK_TIMEOUT", true, nullptr},
        {"serial", "FINGERPRINT_TEST_SERIAL", false, nullptr},
        {"operator", "FINGERPRINT_TEST_OPERATOR", false, nullptr},
    };
    return table;
}

QString defaultFilePath()
{
#ifdef Q_OS_WIN
    return recordoptions::stationFolder() + QStringLiteral("/station.ini");
#else
    return QStringLiteral("/etc/veltrano/fingerprint-test.ini");
#endif
}

QString filePath()
{
    if (qEnvironmentVariableIsSet("FINGERPRINT_TEST_SETTINGS"))
        return qEnvironmentVariable("FINGERPRINT_TEST_SETTINGS");
    return defaultFilePath();
}

// Success leaves error as it was, so the caller passes an empty string and looks at it before
// using the result. After a failure the result may already hold the keys accepted before the bad
// one, with present() still false.
StationSettings StationSettings::read(const QString &path, bool mustExist, QString *error)
{
    StationSettings settings;
    settings.m_path = path;
    if (path.isEmpty())
        return settings;
    const QString shown = QDir::toNativeSeparators(path);
    QFile file(path);
    if (!file.exists()) {
        // A missing file at the default place is the ordinary case of a station without settings:
        // no error and no values.
        if (mustExist)
            *error = QStringLiteral("the settings file %1 does not exist").arg(shown);
        return settings;
    }
    // QSettings reads a file it cannot open as an empty one: a station's settings would be
    // dropped in silence.
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the settings file %1 cannot be read: %2")
                     .arg(shown, QFileInfo(path).isDir() ? QStringLiteral("it is a folder") : file.errorString());
        return settings;
    }
    const QHash<QString, QString> raw = rawValues(file.readAll());
    file.close();
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("the settings file %1 cannot be read: it is not in the INI format "
                                "([General], then one key=value a line)")
                     .arg(shown);
        return settings;
    }
    for (const QString &name : ini.allKeys()) {
        // QSettings gives a [General] key by its bare name and puts any other section in front, as
        // in line/db, so a known key under the wrong section finds no match and is refused.
        const Key *key = keyNamed(name);
        const QString where = QStringLiteral("%1 in %2").arg(name, shown);
        if (!key || !key->inFile) {
            QStringList known;
            for (const Key &k : keys())
                if (k.inFile)
                    known << QLatin1String(k.name);
            *error = QStringLiteral("the settings file %1 holds the key '%2', which is not a station setting "
                                    "(those are %3, under [General])")
                         .arg(shown, name.contains(QLatin1Char('/')) ? QStringLiteral("[%1] %2").arg(name.section('/', 0, 0), name.section('/', 1)) : name,
                              known.join(QStringLiteral(", ")));
            return settings;
        }
        const QVariant value = ini.value(name);
        if (value.type() != QVariant::String) {
            *error = QStringLiteral("%1: a value with a comma is written in double quotes (%2=\"...\")").arg(where, name);
            return settings;
        }
        if (!backslashesDoubled(raw.value(name))) {
            *error = QStringLiteral("%1: a backslash is written twice in this file (C:\\\\ProgramData\\\\...), "
                                    "or use / in paths")
                         .arg(where);
            return settings;
        }
        settings.m_values.insert(name, value.toString());
    }
    // A password in a file every user may read is as open as one on a command line.
    const QString upload = settings.m_values.value(QStringLiteral("upload"));
    QString urlError;
    if (!upload.isEmpty() && !records::checkLineUrl(upload, &urlError)) {
        *error = QStringLiteral("upload in %1: %2").arg(shown, urlError);
        return settings;
    }
    settings.m_present = true;
    return settings;
}

Setting StationSettings::resolve(const QCommandLineParser *parser, const QString &option, const QString &key) const
{
    // optionNames() holds only what the command line gave, so an option this parser never declared
    // is simply not found. One given with an empty value still wins over the other sources.
    if (parser && parser->optionNames().contains(option))
        return {parser->value(option), Source::Option, QStringLiteral("--") + option};
    const Key *known = keyNamed(key);
    if (!known)
        return {QString(), Source::Default, QStringLiteral("--") + option};
    // An empty variable stands for none, as it always has: a script's unset value is often empty.
    if (!qEnvironmentVariableIsEmpty(known->variable))
        return {qEnvironmentVariable(known->variable), Source::Environment, QLatin1String(known->variable)};
    // Unlike an empty variable, a key with nothing after its equals sign counts as set: db= gives
    // an empty value from the file, not the default path.
    if (m_values.contains(key))
        return {m_values.value(key), Source::File,
                QStringLiteral("%1 in %2").arg(key, QDir::toNativeSeparators(m_path))};
    return {known->defaultValue ? known->defaultValue() : QString(), Source::Default, QStringLiteral("--") + option};
}

const StationSettings &inForce()
{
    // Initialised once, even if several threads make the first call together. Later edits to the
    // file go unseen, while resolve() looks at each key's variable anew.
    static const StationSettings settings = [] {
        QString error;
        StationSettings read =
            StationSettings::read(filePath(), qEnvironmentVariableIsSet("FINGERPRINT_TEST_SETTINGS"), &error);
        if (!error.isEmpty())
            usageError(error);
        return read;
    }();
    return settings;
}

Setting resolve(const QCommandLineParser &parser, const QString &option, const QString &key)
{
    return inForce().resolve(&parser, option, key);
}

} // namespace stationsettings
