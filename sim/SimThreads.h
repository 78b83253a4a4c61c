// The host threads that the stub's simulated threads run on, and the turn
// that lets one of them run at a time: std::thread on POSIX, Windows'
// threads where the tools are built with the win32 thread model, whose C++
// library has no std::thread.
#pragma once

#include <functional>

namespace stub::sim {

// Whose turn it is: -1 for the stub's main thread, n for its nth thread.
class Turns {
public:
    Turns();
    ~Turns();
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;
    // Gives the turn to `to` and waits until it comes back to `me`.
    void Pass(int to, int me);
    // Gives the turn to `to` and goes on: a thread that ends.
    void Leave(int to);
    // Waits until it is `me`'s turn.
    void WaitFor(int me);

private:
    struct Impl;
    Impl* impl_;
};

class HostThread {
public:
    HostThread() = default;
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    void Start(std::function<void()> body);
    void Join();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace stub::sim
