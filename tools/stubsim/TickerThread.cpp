// The run's progress line, ticking on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Internal.h"

namespace stubsim {

struct RunTicker::Thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

RunTicker::RunTicker(ProgressLine* line) : line_(line) {
    if (!line_) return;
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(thread_->mutex);
        // A timeout yields false and draws another tick, about every 200 ms; once done is set the
        // predicate ends the loop, even if the notification came before the wait began.
        while (!thread_->wake.wait_for(lock, std::chrono::milliseconds(200),
                                       [this] { return thread_->done; }))
            line_->Running();
    });
}

RunTicker::~RunTicker() {
    if (!line_) return;
    {
        std::lock_guard<std::mutex> lock(thread_->mutex);
        thread_->done = true;
    }
    thread_->wake.notify_all();
    // Joining before Finish ensures that no Running() call from the thread can follow it or touch
    // this object after destruction.
    thread_->thread.join();
    line_->Finish();
}

}  // namespace stubsim
