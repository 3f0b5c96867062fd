// fingerprint-test settings: what the station's runs are set up with and where each value comes
// from, for the station engineer who set it up and whoever wonders why a run used another file.

#include "console/commandline.h"
#include "console/commands/recordviews.h"
#include "console/commands/subcommands.h"
#include "console/exitcodes.h"
#include "console/standardoutput.h"
#include "console/stationsettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QTextStream>

int settingsCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows each station setting in force and where it comes from: the environment "
                       "(FINGERPRINT_TEST_<NAME>), the station's settings file, or the default; an option of a "
                       "run beats all three. The settings file is %1 unless %2 names another (empty: none). "
                       "Exit code 0, 2 when the settings file cannot be used.")
            .arg(QDir::toNativeSeparators(stationsettings::defaultFilePath()),
                 variableInHelp("FINGERPRINT_TEST_SETTINGS")));
    parser.addHelpOption();
    parseOrExit(parser, arguments);

    // Fetched only once the arguments are parsed, so asking for --help shows the help whatever the
    // settings hold. The function itself returns nothing but PASSED; the help text's exit code 2
    // has to come from the calls it makes.
    const stationsettings::StationSettings &settings = stationsettings::inForce();
    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    const QString file = QDir::toNativeSeparators(settings.path());
    // Two cases look alike but differ: an empty path means no file is named at all, while a named
    // file that does not exist is still shown with its path, marked as missing.
    if (file.isEmpty())
        out << "Settings file: none (FINGERPRINT_TEST_SETTINGS is empty)\n";
    else
        out << "Settings file: " << withControlsEscaped(file)
            << (settings.present() ? QString() : QStringLiteral(" (there is none)")) << "\n";
    QVector<QStringList> rows{{"Setting", "Value", "From"}};
    for (const stationsettings::Key &key : stationsettings::keys()) {
        if (!key.inFile)
            continue;
        const stationsettings::Setting setting = settings.resolve(nullptr, QLatin1String(key.name), QLatin1String(key.name));
        QString from;
        // Option and Environment share the variable's name as their label. There is no default
        // branch, so a source added to the enum would leave the From cell empty until it gets a
        // case here.
        switch (setting.source) {
        case stationsettings::Source::Option:
        case stationsettings::Source::Environment:
            from = QLatin1String(key.variable);
            break;
        case stationsettings::Source::File:
            from = QStringLiteral("settings file");
            break;
        case stationsettings::Source::Default:
            from = QStringLiteral("default");
            break;
        }
        // Only db is shown as a path: on Windows C:/data/runs.db prints as C:\data\runs.db, while
        // the other values keep their slashes.
        const QString value = QLatin1String(key.name) == QLatin1String("db") ? QDir::toNativeSeparators(setting.value)
                                                                             : setting.value;
        // An empty value becomes "-", so its column is never blank.
        rows.append({QLatin1String(key.name), value.isEmpty() ? QStringLiteral("-") : withControlsEscaped(value), from});
    }
    writeColumns(out, rows);
    out.flush();
    return exitcode::PASSED;
}
