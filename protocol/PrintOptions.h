#pragma once

#include <QString>

class QJsonObject;

// The print options of a request's "pageOptions", read as every command reads a request: a key
// that is missing or of another type reads as empty or 0.
struct PrintOptions
{
    static PrintOptions fromRequest(const QJsonObject &request);

    QString printer;
    int copies = 0;
    int printLayout = 0;
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
    int mWidth = 0;
    int mHeight = 0;
};
