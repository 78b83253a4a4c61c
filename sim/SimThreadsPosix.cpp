// The simulated threads' host threads on POSIX: std::thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/SimThreads.h"

namespace stub::sim {

struct Turns::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = -1;
};

Turns::Turns() : impl_(new Impl) {}
Turns::~Turns() { delete impl_; }

void Turns::Pass(int to, int me) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->turn = to;
    impl_->changed.notify_all();
    impl_->changed.wait(lock, [&] { return impl_->turn == me; });
}

void Turns::Leave(int to) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->turn = to;
    impl_->changed.notify_all();
}

void Turns::WaitFor(int me) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->turn == me; });
}

struct HostThread::Impl {
    std::thread thread;
};

HostThread::~HostThread() {
    Join();
    delete impl_;
}

void HostThread::Start(std::function<void()> body) {
    if (!impl_) impl_ = new Impl;
    impl_->thread = std::thread(std::move(body));
}

void HostThread::Join() {
    if (impl_ && impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace stub::sim
