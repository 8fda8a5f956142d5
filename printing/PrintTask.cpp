#include "printing/PrintTask.h"

#include <QDebug>
#include <QTemporaryFile>

PrintTask::PrintTask(QObject *parent) : QObject(parent) {}

PrintTask::~PrintTask()
{
    qDebug() << "PrintTask destory.";
}

int PrintTask::setParams(QTemporaryFile *file, QString printerName, int copies, int printLayout,
                         int top, int bottom, int left, int right, int mWidth, int mHeight)
{
    m_file = file;
    m_printerName = printerName;
    m_copies = copies;
    m_printLayout = printLayout;
    m_top = top;
    m_bottom = bottom;
    m_left = left;
    m_right = right;
    m_mWidth = mWidth;
    m_mHeight = mHeight;
    return 0;
}

void PrintTask::run()
{
    runReal(m_file, m_printerName, m_copies, m_printLayout, m_top, m_bottom, m_left, m_right,
            m_mWidth, m_mHeight);
    m_file->close();
    m_file->deleteLater();
}

int PrintTask::runReal(QTemporaryFile *file, QString printerName, int copies, int printLayout,
                       int top, int bottom, int left, int right, int mWidth, int mHeight)
{
    Q_UNUSED(printerName);
    Q_UNUSED(copies);
    Q_UNUSED(printLayout);
    Q_UNUSED(top);
    Q_UNUSED(bottom);
    Q_UNUSED(left);
    Q_UNUSED(right);
    Q_UNUSED(mWidth);
    Q_UNUSED(mHeight);
    qDebug() << "PrintTask#runReal: " << file->fileName();
    return -1;
}
