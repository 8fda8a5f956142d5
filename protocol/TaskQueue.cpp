/*
 * Passes tasks to a worker through a mutex-guarded queue: addTask wakes one waiter, takeTask waits
 * in slices so it notices quit, and takeAllTasks empties the queue at once.
 */
#include "protocol/TaskQueue.h"

#include "protocol/TaskStruct.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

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

std::optional<TakenTask> takeTask(std::chrono::milliseconds slice, const std::atomic_bool &quit)
{
    QMutexLocker lock(&queueMutex);
    while (taskQueue.isEmpty()) {
        // After a wake-up or a timed-out slice, quit is checked only while the queue is still
        // empty.
        queueCondition.wait(&queueMutex, QDeadlineTimer(slice));
        if (quit)
            return std::nullopt;
    }
    TakenTask taken;
    taken.task = taskQueue.dequeue();
    taken.left = int(taskQueue.size());
    return taken;
}

QQueue<TaskStruct *> takeAllTasks()
{
    QMutexLocker lock(&queueMutex);
    QQueue<TaskStruct *> all;
    all.swap(taskQueue);
    queueCondition.wakeAll();
    return all;
}
