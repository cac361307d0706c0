// utils::ThreadPool<void>: runs tasks without arguments or result on a fixed
// set of worker threads and hands out one handle per task.
//
//  - ThreadPool(num_worker_threads, max_pending_tasks) starts the workers;
//    it needs num_worker_threads >= 1 and max_pending_tasks >=
//    num_worker_threads (a fatal check otherwise: callers bound both first).
//    Workers that cannot be started are left out as long as one runs; when
//    none can be started the platform's std::system_error reaches the caller.
//  - max_pending_tasks bounds the tasks queued plus running. AddAndGetFuture
//    waits for room; TryAddAndGetFuture returns -11 (-EAGAIN) on a full pool,
//    queuing nothing and leaving *handle as it was, else 0.
//  - A handle is a std::shared_future<void>, ready once the task has run; it
//    stays valid after the pool is gone. An exception that escapes a task is
//    stored in its handle (get() raises it again), never ends the worker.
//  - Tasks of one pool run in the order they were added (first in, first
//    out); with one worker, one after the other.
//  - The destructor runs every accepted task to its end and joins the
//    workers. Adding once destruction has begun is a fatal check.
// One mutex guards the queue and the counters; every change that another
// thread may wait for is followed by a broadcast on the one condition
// variable. Adding from several threads at once is safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "hana_backint_legacy/thread.h"

namespace utils {

namespace internal {
// Writes "Check failed: " + text to standard error and ends the process.
[[noreturn]] void CheckFailed(const std::string& text);
}  // namespace internal

template <typename T>
class Executor;

template <>
class Executor<void> {
 public:
  virtual ~Executor() {}
  virtual std::shared_future<void> AddAndGetFuture(std::function<void()> f) = 0;
  virtual int TryAddAndGetFuture(std::function<void()> f, std::shared_future<void>* handle) = 0;
};

template <typename T>
class ThreadPool;

template <>
class ThreadPool<void> : public Executor<void> {
 public:
  ThreadPool(int32_t num_worker_threads, int32_t max_pending_tasks);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() override;

  std::shared_future<void> AddAndGetFuture(std::function<void()> f) override;
  int TryAddAndGetFuture(std::function<void()> f, std::shared_future<void>* handle) override;
  bool AddInternal(std::function<void()> f, std::shared_future<void>* handle, bool block);

  // Workers actually started.
  size_t num_threads() const { return threads_.size(); }

 private:
  struct Task {
    std::function<void()> callable;
    std::shared_ptr<std::promise<void>> completion;
  };

  void WorkerThread();

  const int32_t max_pending_tasks_;
  std::mutex mutex_;
  bool done_ = false;
  int32_t num_pending_tasks_ = 0;
  std::list<Task> tasks_;
  std::condition_variable cond_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace utils
