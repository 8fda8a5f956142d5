/*
 * Copies the printer name, copies, layout, four margins, mWidth and mHeight out of a request's
 * "pageOptions" object into a PrintOptions.
 */
#include "protocol/PrintOptions.h"

#include <QJsonObject>

PrintOptions PrintOptions::fromRequest(const QJsonObject &request)
{
    const QJsonObject page = request.value(QLatin1String("pageOptions")).toObject();
    PrintOptions options;
    options.printer = page.value(QLatin1String("printer")).toString();
    // toInt without a default gives 0 for a missing key and also for a number that is not whole,
    // such as 2.5, so copies may be 0 here.
    options.copies = page.value(QLatin1String("copies")).toInt();
    options.printLayout = page.value(QLatin1String("printLayout")).toInt();
    options.top = page.value(QLatin1String("top")).toInt();
    options.bottom = page.value(QLatin1String("bottom")).toInt();
    options.left = page.value(QLatin1String("left")).toInt();
    options.right = page.value(QLatin1String("right")).toInt();
    options.mWidth = page.value(QLatin1String("mWidth")).toInt();
    options.mHeight = page.value(QLatin1String("mHeight")).toInt();
    return options;
}
