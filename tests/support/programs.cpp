#include "tests/support/programs.h"

QString fingerprintTestProgram()
{
    return QStringLiteral(FINGERPRINT_TEST_PROGRAM);
}

QString windowDemoProgram()
{
    return QStringLiteral(WINDOW_DEMO_PROGRAM);
}
