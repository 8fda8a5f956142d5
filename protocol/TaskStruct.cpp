/*
 * Logs each destruction of a queued HTML job, so its release can be followed.
 */
#include "protocol/TaskStruct.h"

#include <QDebug>

TaskStruct::~TaskStruct()
{
    qDebug() << "TaskStruct destroyed.";
}
