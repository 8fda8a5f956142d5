/*
 * Reads the page orientation and the page size of an HTML job out of the request's "pageOptions"
 * object, bringing width and height into int's range and cutting them toward zero.
 */
#include "protocol/ConversionOptions.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Values beyond int are clamped.
double truncatedSize(double value)
{
    if (std::isnan(value))
        return 0;
    const double limit = std::numeric_limits<int>::max();
    // For example, 3e10 becomes 2147483647, -3e10 becomes -2147483648, and -12.7 becomes -12.
    return std::trunc(std::clamp(value, -limit - 1, limit));
}

} // namespace

ConversionOptions ConversionOptions::fromRequest(const QJsonObject &request)
{
    const QJsonObject page = request.value(QLatin1String("pageOptions")).toObject();
    const QJsonObject size = page.value(QLatin1String("pageSize")).toObject();
    ConversionOptions options;
    options.orientation = page.value(QLatin1String("printLayout")).toInt();
    options.width = truncatedSize(size.value(QLatin1String("width")).toDouble());
    options.height = truncatedSize(size.value(QLatin1String("height")).toDouble());
    return options;
}
