#pragma once

class QNetworkAccessManager;

// Destroys network access managers on a thread of its own. A manager's destructor waits up to 5 s
// for its network thread, and that thread does not get back to its events while a server streams a
// status line or header line without end faster than Qt reads it (one system call per byte): on
// the GUI thread, that wait would hold up every client.
class NetworkReaper
{
public:
    // Takes over the manager, which must have no parent; it goes once the reaper gets to it. Its
    // replies are deleted at once, on the calling thread.
    static void release(QNetworkAccessManager *manager);
};
