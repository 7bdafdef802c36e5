#include "platform/http/worker_pool.h"

#include <algorithm>
#include <climits>

namespace corvanlink::http::internal {

WorkerPool::WorkerPool(int threads) {
  threads_.reserve(static_cast<size_t>(std::max(threads, 1)));
  for (int i = 0; i < std::max(threads, 1); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Post(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    return false;  // the threads may be gone: nothing would run it
  }
  tasks_.push_back(std::move(task));
  bool wake = idle_ > 0;
  lock.unlock();
  if (wake) {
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
  // A thread already woken but not yet running still counts as sleeping, and may be woken twice;
  // the second wake-up finds nothing and costs a switch. Waking fewer than there are tasks could
  // leave one queued behind a handler that never returns.
  int wake = std::min(static_cast<int>(std::min<size_t>(tasks_.size(), INT_MAX)), idle_);
  lock.unlock();
  for (int i = 0; i < wake; ++i) {
    cv_.notify_one();
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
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
