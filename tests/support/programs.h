#pragma once

// The built programs that tests start.

#include <QString>

QString fingerprintTestProgram();
QString windowDemoProgram();
