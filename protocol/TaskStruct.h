#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>

class QTemporaryFile;
class WSHandler;

// One queued HTML job.
struct TaskStruct
{
    TaskStruct() = default;
    ~TaskStruct();
    TaskStruct(const TaskStruct &) = delete;
    TaskStruct &operator=(const TaskStruct &) = delete;

    QString cmd;
    QString html;
    QTemporaryFile *targetPdf = nullptr; // open; the job's owner closes and releases it
    QPointer<WSHandler> handler;         // not owned; null once the client has gone
    QJsonObject params;
};
