#pragma once

// Step status: the second argument of TestThread::onTestReturn. STATUS_NOT_RUN is the window's
// own state for a row the current run has not reached; the engine never sends it.
constexpr int STATUS_RUNNING = 1;
constexpr int STATUS_PASSED = 2;
constexpr int STATUS_FAILED = 3;
constexpr int STATUS_NOT_RUN = 4;

// Log type: the second argument of TestThread::onDebugLog, telling the window how to show a line.
// The engine sends only LOG_PROMPT and LOG_NORMAL.
constexpr int LOG_PROMPT = 1;
constexpr int LOG_NORMAL = 2;
constexpr int LOG_PASS = 3;
constexpr int LOG_FAIL = 4;
