#pragma once

#include <QMutex>
#include <QQueue>
#include <QWaitCondition>

#include <memory>

struct TaskStruct;

// The process-wide queue of HTML jobs. taskMutex is always taken before queueMutex.
extern QMutex queueMutex;
extern QWaitCondition queueCondition;
extern QMutex taskMutex;
extern QWaitCondition taskCondition;
extern QQueue<TaskStruct *> taskQueue;
extern std::unique_ptr<TaskStruct> currentTask;

void addTask(TaskStruct *task);
