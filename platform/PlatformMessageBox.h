#pragma once

#include <QString>

// A box with a caption, a text, the information icon and one OK button that blocks only the
// calling thread until it is dismissed. Where nobody can see a box (no display), the texts go to
// the log and the call returns as if the box had been dismissed.
class PlatformMessageBox
{
public:
    static void information(const QString &caption, const QString &text);

    // Whether a box would reach anybody (false on the offscreen platform).
    static bool canShow();
};
