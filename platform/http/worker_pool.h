#pragma once

// The threads that run handlers, apart from the I/O threads. Internal to the transport.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanlink::http::internal {

// A fixed set of threads taking tasks in the order they were posted.
//
// Waking a sleeping thread costs a system call on the posting side and a context switch on the
// woken side, about as much as serving a small request. So a task may be posted with its wake-up
// deferred: the poster (an I/O thread) calls Flush once it has handled everything that was ready,
// and a burst of requests then costs one wake-up, or none when a worker is still busy and takes
// the tasks as it finishes.
class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // What a post did with its task.
  enum class Queued {
    kFirst,    // queued, the first task since the last Flush: the caller schedules one
    kBehind,   // queued behind others that a Flush is already due for
    kRefused,  // Join has begun: dropped, it will never run
  };

  // Queues the task and wakes a sleeping thread for it; false when refused.
  bool Post(Task task);
  // Queues the task; the wake-up waits for the next Flush.
  Queued PostDeferred(Task task);
  // Wakes as many sleeping threads as there are queued tasks.
  void Flush();
  // Runs every queued task, then stops the threads; later posts are refused. Idempotent.
  void Join();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // GUARDED_BY(mu_)
  int idle_ = 0;            // GUARDED_BY(mu_)
  bool flush_due_ = false;  // GUARDED_BY(mu_)
  bool stopping_ = false;   // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;
};

}  // namespace corvanlink::http::internal
