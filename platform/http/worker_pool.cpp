#include "platform/http/worker_pool.h"

#include <algorithm>
#include <exception>

namespace corvanlink::http::internal {

WorkerPool::WorkerPool(int threads, int max_threads)
    : max_threads_(std::max({threads, max_threads, 1})) {
  MutexLock lock(mu_);
  threads_.reserve(static_cast<size_t>(std::max(threads, 1)));
  for (int i = 0; i < std::max(threads, 1); ++i) {
    StartThreadLocked();
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::StartThreadLocked() {
  ++starting_;
  try {
    threads_.emplace_back([this] { Run(); });
  } catch (const std::exception&) {
    // Out of threads or memory: the queued tasks wait for the ones there are.
    --starting_;
  }
}

int WorkerPool::ServeQueuedLocked() {
  const int queued =
      static_cast<int>(std::min<size_t>(tasks_.size(), static_cast<size_t>(max_threads_)));
  const int unserved = queued - woken_ - starting_;
  if (unserved <= 0 || stopping_) {
    return 0;
  }
  const int wake = std::min(unserved, idle_ - woken_);
  woken_ += wake;
  const int start = std::min(unserved - wake, max_threads_ - static_cast<int>(threads_.size()));
  for (int i = 0; i < start; ++i) {
    StartThreadLocked();
  }
  return wake;
}

bool WorkerPool::Post(Task task) {
  MutexLock lock(mu_);
  if (stopping_) {
    return false;  // the threads may be gone: nothing would run it
  }
  tasks_.push_back(std::move(task));
  const int wake = ServeQueuedLocked();
  lock.Unlock();
  for (int i = 0; i < wake; ++i) {
    cv_.NotifyOne();
  }
  return true;
}

WorkerPool::Queued WorkerPool::PostDeferred(Task task) {
  MutexLock lock(mu_);
  if (stopping_) {
    return Queued::kRefused;
  }
  tasks_.push_back(std::move(task));
  bool first = !flush_due_;
  flush_due_ = true;
  return first ? Queued::kFirst : Queued::kBehind;
}

void WorkerPool::Flush() {
  MutexLock lock(mu_);
  flush_due_ = false;
  const int wake = ServeQueuedLocked();
  lock.Unlock();
  for (int i = 0; i < wake; ++i) {
    cv_.NotifyOne();
  }
}

void WorkerPool::Join() {
  {
    MutexLock lock(mu_);
    stopping_ = true;  // no thread starts after this, so threads_ no longer grows
  }
  cv_.NotifyAll();
  // Each thread is joined outside the lock, which it needs to finish; the element stays put
  // because threads_ no longer grows.
  for (size_t i = 0;; ++i) {
    std::thread* t = nullptr;
    {
      MutexLock lock(mu_);
      if (i >= threads_.size()) {
        break;
      }
      t = &threads_[i];
    }
    if (t->joinable()) {
      t->join();
    }
  }
}

int WorkerPool::threads() const {
  MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Run() {
  MutexLock lock(mu_);
  --starting_;
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      cv_.Wait(mu_);
      --idle_;
      // A thread that wakes without a notification takes the place of the one notified.
      woken_ = std::max(woken_ - 1, 0);
    }
    if (tasks_.empty()) {
      return;  // stopping, and nothing left to run
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace corvanlink::http::internal
