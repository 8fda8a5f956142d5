/*
 * Wraps a std::function so that a QThreadPool can run it.
 */
#include "app/TaskRunnable.h"

#include <utility>

TaskRunnable::TaskRunnable(std::function<void()> function) : m_function(std::move(function)) {}

TaskRunnable::~TaskRunnable() = default;

void TaskRunnable::run()
{
    m_function();
}
