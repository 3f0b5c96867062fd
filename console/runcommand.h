#pragma once

class QCoreApplication;

// The program without a command: the tests run on the sensor, once, repeated or for each serial
// given, with their output on stdout and each run kept in the station's records. Returns the
// program's exit code (console/exitcodes.h) once the last run is over and its record kept.
int runCommand(QCoreApplication &app);
