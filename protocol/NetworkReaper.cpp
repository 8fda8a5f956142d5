#include "protocol/NetworkReaper.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

namespace {

QThread *s_reaper = nullptr;

// With the application: the managers still queued go first.
void stopReaper()
{
    s_reaper->quit();
    s_reaper->wait();
    delete s_reaper;
    s_reaper = nullptr;
}

} // namespace

void NetworkReaper::release(QNetworkAccessManager *manager)
{
    if (!s_reaper) {
        s_reaper = new QThread;
        s_reaper->setObjectName(QStringLiteral("NetworkReaper"));
        s_reaper->start();
        qAddPostRoutine(stopReaper);
    }
    // A move walks the connections of the children without their locks, while the network thread
    // still drops its own to the replies: those go here, and nothing of the network moves.
    qDeleteAll(manager->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly));
    manager->moveToThread(s_reaper);
    manager->deleteLater();
}
