#include "platform/http/worker_pool.h"

#include <algorithm>
#include <exception>

namespace corvanlink::http::internal {

WorkerPool::WorkerPool(int threads, int max_threads)
    : max_threads_(std::max({threads, max_threads, 1})) {
  std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  if (stopping_) {
    return false;  // the threads may be gone: nothing would run it
  }
  tasks_.push_back(std::move(task));
  const int wake = ServeQueuedLocked();
  lock.unlock();
  for (int i = 0; i < wake; ++i) {
    cv_.notify_one();
  }
  return true;
}

WorkerPool::Queued WorkerPool::PostDeferred(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return Queued::kRefused;
  }
  tasks_.push_back(std::move(task));
  bool first = !flush_due_;
  flush_due_ = true;
  return first ? Queued::kFirst : Queued::kBehind;
}

void WorkerPool::Flush() {
  std::unique_lock lock(mu_);
  flush_due_ = false;
  const int wake = ServeQueuedLocked();
  lock.unlock();
  for (int i = 0; i < wake; ++i) {
    cv_.notify_one();
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // no thread starts after this: threads_ is Join's from here
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
      // A thread that wakes without a notification takes the place of the one notified.
      woken_ = std::max(woken_ - 1, 0);
    }
    if (tasks_.empty()) {
      return;  // stopping, and nothing left to run
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace corvanlink::http::internal
