// The simulated threads' host threads on Windows: the tools are built with
// the win32 thread model, whose C++ library has no std::thread.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>

#include "sim/SimThreads.h"

namespace stub::sim {

struct Turns::Impl {
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    int turn = -1;
};

Turns::Turns() : impl_(new Impl) {
    InitializeCriticalSection(&impl_->lock);
    InitializeConditionVariable(&impl_->changed);
}

Turns::~Turns() {
    DeleteCriticalSection(&impl_->lock);
    delete impl_;
}

void Turns::Pass(int to, int me) {
    EnterCriticalSection(&impl_->lock);
    impl_->turn = to;
    WakeAllConditionVariable(&impl_->changed);
    while (impl_->turn != me) SleepConditionVariableCS(&impl_->changed, &impl_->lock, INFINITE);
    LeaveCriticalSection(&impl_->lock);
}

void Turns::Leave(int to) {
    EnterCriticalSection(&impl_->lock);
    impl_->turn = to;
    WakeAllConditionVariable(&impl_->changed);
    LeaveCriticalSection(&impl_->lock);
}

void Turns::WaitFor(int me) {
    EnterCriticalSection(&impl_->lock);
    while (impl_->turn != me) SleepConditionVariableCS(&impl_->changed, &impl_->lock, INFINITE);
    LeaveCriticalSection(&impl_->lock);
}

struct HostThread::Impl {
    HANDLE thread = nullptr;
    std::function<void()> body;
};

namespace {
unsigned __stdcall RunBody(void* impl) {
    (*static_cast<std::function<void()>*>(impl))();
    return 0;
}
}  // namespace

HostThread::~HostThread() {
    Join();
    delete impl_;
}

void HostThread::Start(std::function<void()> body) {
    if (!impl_) impl_ = new Impl;
    impl_->body = std::move(body);
    impl_->thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, RunBody, &impl_->body, 0, nullptr));
}

void HostThread::Join() {
    if (!impl_ || !impl_->thread) return;
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
    impl_->thread = nullptr;
}

}  // namespace stub::sim
