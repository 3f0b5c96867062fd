// Start-up on Windows, run under Wine by bench/wine: from creating the program's process to its
// first window shown and painted (visible, with nothing left to paint), and its peak working set
// by then, against the same floors as on Linux built the same way: the window's own form and
// set-up with no worker (bench_form_window), and for context the least window that shows text
// (bench_bare_window --text) and a bare main window. The moment is watched from here, a
// millisecond at a time, since nothing can be preloaded into a Windows program; the subjects are
// started in rotating order.
//   bench_startup_win32 PROGRAM.exe FORM_WINDOW.exe BARE_WINDOW.exe

#include "bench/support/figure.h"

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int ROUNDS = 15;
constexpr DWORD START_BOUND_MS = 60000;

struct Shown
{
    DWORD processId = 0;
    HWND window = nullptr;
};

BOOL CALLBACK findShownWindow(HWND window, LPARAM context)
{
    auto *shown = reinterpret_cast<Shown *>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != shown->processId || !IsWindowVisible(window))
        return TRUE;
    shown->window = window;
    return FALSE;
}

double nowMs()
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count()) / 1e3;
}

// Time to the first window shown and painted, and the peak working set by then; false when the
// program ended or showed nothing within the bound.
bool startOnce(const std::wstring &commandLine, double &ms, double &peakMiB)
{
    std::wstring line = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const double started = nowMs();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    Shown shown;
    shown.processId = process.dwProcessId;
    bool painted = false;
    while (nowMs() - started < START_BOUND_MS && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        if (!shown.window)
            EnumWindows(findShownWindow, reinterpret_cast<LPARAM>(&shown));
        if (shown.window && !GetUpdateRect(shown.window, nullptr, FALSE)) {
            painted = true;
            break;
        }
        Sleep(1);
    }
    ms = nowMs() - started;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    const bool measured = painted && GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory);
    peakMiB = double(memory.PeakWorkingSetSize) / (1024 * 1024);
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, START_BOUND_MS);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return measured;
}

std::wstring quoted(const wchar_t *path)
{
    return L"\"" + std::wstring(path) + L"\"";
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_startup_win32 PROGRAM.exe FORM_WINDOW.exe BARE_WINDOW.exe\n");
        return 2;
    }
    struct Subject
    {
        const char *label;
        std::wstring commandLine;
        std::vector<double> ms, mib;
    };
    Subject subjects[] = {{"program", quoted(argv[1]), {}, {}},
                          {"form window", quoted(argv[2]), {}, {}},
                          {"text window", quoted(argv[3]) + L" --text", {}, {}},
                          {"bare window", quoted(argv[3]), {}, {}}};
    constexpr int count = int(sizeof subjects / sizeof subjects[0]);
    for (int round = 0; round < ROUNDS; ++round) {
        for (int turn = 0; turn < count; ++turn) {
            Subject &subject = subjects[(round + turn) % count];
            double ms = 0, mib = 0;
            if (!startOnce(subject.commandLine, ms, mib)) {
                std::fprintf(stderr, "%s did not show its window\n", subject.label);
                continue;
            }
            subject.ms.push_back(ms);
            subject.mib.push_back(mib);
            std::fprintf(stderr, "%s: %.1f ms, %.1f MiB\n", subject.label, ms, mib);
        }
    }
    const Subject &program = subjects[0], &form = subjects[1], &text = subjects[2], &bare = subjects[3];
    bool complete = true;
    for (const Subject &subject : subjects)
        complete = complete && int(subject.ms.size()) == ROUNDS;
    auto figure = [&](const char *name, const std::vector<double> &subject, const std::vector<double> &floor,
                      const char *unit, std::optional<double> goal) {
        printFigure({name, complete ? median(subject) : 0, complete ? median(floor) : 0, unit, goal, {}, {}});
    };
    figure("startup_time_win32_wine", program.ms, form.ms, "ms", 1.10);
    figure("startup_peak_memory_win32_wine", program.mib, form.mib, "MiB", 1.05);
    figure("startup_time_vs_text_win32_wine", program.ms, text.ms, "ms", {});
    figure("startup_peak_memory_vs_text_win32_wine", program.mib, text.mib, "MiB", {});
    figure("startup_time_vs_bare_win32_wine", program.ms, bare.ms, "ms", {});
    figure("startup_peak_memory_vs_bare_win32_wine", program.mib, bare.mib, "MiB", {});
    return 0;
}
