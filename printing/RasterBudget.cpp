#include "printing/RasterBudget.h"

#include <algorithm>

namespace {

// Room for the claims of four ordinary A4 pages side by side (430 MiB each), or of one of the
// biggest (1.5 GiB); see PrintTask for what a page claims.
constexpr qint64 kGlobalBudget = qint64(2) * 1024 * 1024 * 1024;

} // namespace

RasterBudget::RasterBudget(qint64 bytes) : m_total(bytes), m_free(bytes) {}

RasterBudget &RasterBudget::global()
{
    static RasterBudget budget(kGlobalBudget);
    return budget;
}

qint64 RasterBudget::claim(qint64 bytes)
{
    const qint64 wanted = std::clamp<qint64>(bytes, 0, m_total);
    QMutexLocker lock(&m_mutex);
    const quint64 ticket = m_nextTicket++;
    while (ticket != m_serving || m_free < wanted)
        m_changed.wait(&m_mutex);
    m_free -= wanted;
    ++m_serving;
    m_changed.wakeAll();
    return wanted;
}

void RasterBudget::release(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_free += bytes;
    m_changed.wakeAll();
}
