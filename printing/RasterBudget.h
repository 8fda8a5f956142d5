#pragma once

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

// Memory shared by the pages that print jobs render at the same time. A page claims its working
// memory before it is rendered and gives it back once it is drawn. A claim that does not fit waits
// until enough is given back; claims are served in the order they were made, so a big page is not
// passed over for ever by small ones.
class RasterBudget
{
public:
    explicit RasterBudget(qint64 bytes);

    // The budget of every print job of this process.
    static RasterBudget &global();

    // Waits until `bytes`, but never more than the whole budget, are free and takes them; returns
    // what it took, which is what release() must give back.
    qint64 claim(qint64 bytes);
    void release(qint64 bytes);

private:
    const qint64 m_total;
    QMutex m_mutex;
    QWaitCondition m_changed;
    qint64 m_free;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};
