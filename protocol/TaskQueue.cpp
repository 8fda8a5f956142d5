#include "protocol/TaskQueue.h"

#include "protocol/TaskStruct.h"

QMutex queueMutex;
QWaitCondition queueCondition;
QMutex taskMutex;
QWaitCondition taskCondition;
QQueue<TaskStruct *> taskQueue;
std::unique_ptr<TaskStruct> currentTask;

void addTask(TaskStruct *task)
{
    QMutexLocker lock(&queueMutex);
    taskQueue.enqueue(task);
    queueCondition.wakeOne();
}
