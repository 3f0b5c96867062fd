#pragma once

#include <QString>
#include <QStringList>

// The program without a command: the tests run on the sensor, once, repeated or for each serial
// given, with their output on stdout and each run kept in the station's records. arguments[0] is
// the program's name; commandsInHelp lists the commands for --help. Returns the program's exit
// code (console/exitcodes.h) once the last run is over and its record kept. Needs the
// QCoreApplication and the stop signals' handling (console/stopsignals.h) set up.
int runCommand(const QStringList &arguments, const QString &commandsInHelp);
