#pragma once

class QJsonObject;

// The page an HTML job is converted onto, read from the request's "pageOptions": "printLayout"
// and "pageSize" with "width" and "height" in thousandths of a millimetre, cut toward zero to
// whole numbers. A key that is missing or of another type reads as 0.
struct ConversionOptions
{
    static ConversionOptions fromRequest(const QJsonObject &request);

    int orientation = 0;
    double width = 0;
    double height = 0;
};
