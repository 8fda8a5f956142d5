#pragma once

#include <QMutex>
#include <QQueue>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

struct TaskStruct;

// The process-wide queue of HTML jobs.
//
// queueMutex guards taskQueue (its length included); queueCondition tells a waiter that a job has
// arrived. taskMutex guards currentTask and the job it owns and keeps one conversion in flight;
// taskCondition tells the consumer that the job in flight is finished. The consumer holds
// taskMutex all the time, also while it waits for the queue, except while it waits on
// taskCondition. Where both are held, taskMutex is taken before queueMutex.
extern QMutex queueMutex;
extern QWaitCondition queueCondition;
extern QMutex taskMutex;
extern QWaitCondition taskCondition;
extern QQueue<TaskStruct *> taskQueue;
extern std::unique_ptr<TaskStruct> currentTask;

// A job taken off the queue and the number of jobs still waiting behind it.
struct TakenTask
{
    TaskStruct *task = nullptr;
    int left = 0;
};

void addTask(TaskStruct *task);
// Takes the first job, waiting for one in slices and looking at `quit` after each wait; nothing
// once `quit` is set. The consumer calls it with taskMutex held.
std::optional<TakenTask> takeTask(std::chrono::milliseconds slice, const std::atomic_bool &quit);
// Empties the queue at stop and wakes every waiter, so that it looks at its quit flag at once.
QQueue<TaskStruct *> takeAllTasks();
