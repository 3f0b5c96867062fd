#pragma once

#include <algorithm>

namespace records {

// How long to wait before trying a line database that failed again: the first delay, then
// doubling up to the last, and from the first again once it answers. The forwarder and the live
// view's listener wait alike, so a server that is back is found by both within the same time.
class RetryDelay
{
public:
    static constexpr int FIRST_MS = 1000;
    static constexpr int LAST_MS = 60000;

    RetryDelay(int firstMs = FIRST_MS, int lastMs = LAST_MS) : m_first(firstMs), m_last(lastMs), m_next(firstMs) {}

    // The delay to wait now; the one after it is doubled.
    int next()
    {
        const int delay = m_next;
        m_next = std::min(m_next * 2, m_last);
        return delay;
    }
    void reset() { m_next = m_first; }
    int last() const { return m_last; }

private:
    int m_first;
    int m_last;
    int m_next;
};

} // namespace records
