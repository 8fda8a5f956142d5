#pragma once

#include <QRunnable>

#include <functional>

// Runs one stored function on a thread pool.
class TaskRunnable : public QRunnable
{
public:
    explicit TaskRunnable(std::function<void()> function);
    ~TaskRunnable() override;

    void run() override;

private:
    std::function<void()> m_function;
};
