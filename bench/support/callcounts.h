#pragma once

// Exact counts of the socket calls this process makes, whichever thread makes them: linking
// this in puts counting wrappers in front of the C library's send, recv, poll, ppoll and
// connect (the program's own definitions take the place of the library's, for its own code and
// for the libraries it loads). Read a count before and after the stretch in question.

#include <atomic>

struct CallCounts
{
    std::atomic<long> sends{0};
    std::atomic<long> receives{0};
    std::atomic<long> polls{0};
    std::atomic<long> connects{0};
};

CallCounts &callCounts();
