#pragma once

#include <QObject>

#include <memory>

// A service window made inside the test process, on a port of its own, which it reads from the
// settings file next to the test binary. Another program can take a free port before the window
// listens on it: that window says so and is made anew on another port.
class InProcessWindow
{
public:
    // Null when no window could listen.
    template <typename Window> static std::unique_ptr<Window> make(int *port);

private:
    // Writes a free port to the settings file.
    static int choosePort();
    static bool listens(const QObject &window);
    // A window that could not listen asks the application to quit a moment later; that must not
    // end an event loop of the test.
    static void letQuitPass();

    static constexpr int kAttempts = 5;
};

template <typename Window> std::unique_ptr<Window> InProcessWindow::make(int *port)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *port = choosePort();
        auto window = std::make_unique<Window>();
        if (listens(*window))
            return window;
        window.reset();
        letQuitPass();
    }
    return nullptr;
}
