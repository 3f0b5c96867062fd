#pragma once

// How the tool's console programs start: the runner (console/main.cpp) and, on Linux, the live
// view's program that `fingerprint-test serve` becomes (console/servemain.cpp). Both are the
// same program to whoever runs them: the same streams, stop requests, names and version.

// Before the QCoreApplication: the standard descriptors, the stop requests, the text's encoding.
void prepareConsoleProcess();

// After it: the names the records' default place and every message go by, and the version.
void nameConsoleProgram();
