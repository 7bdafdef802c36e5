#pragma once

// The threads that run handlers, apart from the I/O threads. Internal to the transport.

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace corvanlink::http::internal {

// Threads taking tasks in the order they were posted. Some start with the pool; more start, up to
// a maximum, when a task finds every thread busy, so that a task waits behind others only once
// the maximum is reached (a handler blocked on a slow store must not hold up one that would be
// answered at once).
//
// Waking a sleeping thread costs a system call on the posting side and a context switch on the
// woken side, about as much as serving a small request. So a task may be posted with its wake-up
// deferred: the poster (an I/O thread) calls Flush once it has handled everything that was ready,
// and a burst of requests then costs one wake-up, or none when a worker is still busy and takes
// the tasks as it finishes.
class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `threads` threads (at least one); grows to max_threads when that is larger.
  explicit WorkerPool(int threads, int max_threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // What a post did with its task.
  enum class Queued {
    kFirst,    // queued, the first task since the last Flush: the caller schedules one
    kBehind,   // queued behind others that a Flush is already due for
    kRefused,  // Join has begun: dropped, it will never run
  };

  // Queues the task and wakes or starts a thread for it; false when refused.
  bool Post(Task task);
  // Queues the task; the wake-up waits for the next Flush.
  Queued PostDeferred(Task task);
  // Wakes (or starts) a thread for every queued task that no thread is on its way to.
  void Flush();
  // Runs every queued task, then stops the threads; later posts are refused. Idempotent.
  void Join();
  // Threads started so far.
  int threads() const;

 private:
  void Run() EXCLUDES(mu_);
  // Claims sleeping threads and starts new ones for the queued tasks that no thread is on its
  // way to; returns how many sleepers the caller must notify once it has unlocked.
  int ServeQueuedLocked() REQUIRES(mu_);
  void StartThreadLocked() REQUIRES(mu_);

  const int max_threads_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;      // threads waiting on cv_
  int woken_ GUARDED_BY(mu_) = 0;     // of those, notified and not yet running
  int starting_ GUARDED_BY(mu_) = 0;  // started, not yet taking tasks
  bool flush_due_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Grows only before stopping_; Join then joins its threads outside the lock.
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::http::internal
