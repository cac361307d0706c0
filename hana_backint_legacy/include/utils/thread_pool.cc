/*
 * Runs queued callables on a fixed set of threads and bounds the tasks that are queued or running.
 * Both ways of adding go through AddInternal, which queues the callable with its promise;
 * WorkerThread takes it from the front, runs it outside the lock and settles the promise. Adders,
 * workers and the destructor all wait on one condition variable, hence the broadcasts.
 */
#include "hana_backint_legacy/include/utils/thread_pool.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

namespace utils {

namespace internal {

void CheckFailed(const std::string& text) {
  std::fprintf(stderr, "Check failed: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

namespace {

void CheckOp(bool ok, const char* condition, int64_t a, int64_t b) {
  if (ok) return;
  std::ostringstream text;
  text << condition << " (" << a << " vs. " << b << ") ";
  internal::CheckFailed(text.str());
}

}  // namespace

ThreadPool<void>::ThreadPool(int32_t num_worker_threads, int32_t max_pending_tasks)
    : max_pending_tasks_(max_pending_tasks) {
  CheckOp(max_pending_tasks >= num_worker_threads, "max_pending_tasks >= num_worker_threads",
          max_pending_tasks, num_worker_threads);
  CheckOp(num_worker_threads > 0, "num_worker_threads > 0", num_worker_threads, 0);
  for (int32_t i = 0; i < num_worker_threads; ++i) {
    try {
      threads_.push_back(std::make_unique<Thread>([this] { WorkerThread(); }));
    } catch (const std::system_error&) {
      if (!threads_.empty()) break;
      throw;
    }
  }
}

ThreadPool<void>::~ThreadPool() {
  {
    // The flag is set first so that no further task gets in. Once the pending count is 0, the
    // broadcast below wakes the idle workers; without it they would sleep on and Join would not
    // return.
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = true;
    while (num_pending_tasks_ != 0) cond_.wait(lock);
  }
  cond_.notify_all();
  for (auto& thread : threads_) thread->Join();
}

std::shared_future<void> ThreadPool<void>::AddAndGetFuture(std::function<void()> f) {
  std::shared_future<void> handle;
  if (!AddInternal(std::move(f), &handle, true)) {
    internal::CheckFailed("AddInternal(f, &handle, true) ");
  }
  return handle;
}

int ThreadPool<void>::TryAddAndGetFuture(std::function<void()> f,
                                         std::shared_future<void>* handle) {
  return AddInternal(std::move(f), handle, false) ? 0 : -11;
}

bool ThreadPool<void>::AddInternal(std::function<void()> f, std::shared_future<void>* handle,
                                   bool block) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_) internal::CheckFailed("!done_ ");
    // With a limit of 4 and 2 workers, 2 running and 2 queued tasks fill the pool; a fifth waits
    // or is refused.
    while (num_pending_tasks_ >= max_pending_tasks_) {
      if (!block) return false;
      cond_.wait(lock);
      if (done_) internal::CheckFailed("!done_ ");
    }
    auto completion = std::make_shared<std::promise<void>>();
    *handle = completion->get_future().share();
    tasks_.push_back(Task{std::move(f), std::move(completion)});
    ++num_pending_tasks_;
  }
  cond_.notify_all();
  return true;
}

void ThreadPool<void>::WorkerThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (done_ && tasks_.empty()) return;
    while (tasks_.empty()) {
      if (done_) return;
      cond_.wait(lock);
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task.callable();
      task.completion->set_value();
    } catch (...) {
      task.completion->set_exception(std::current_exception());
    }
    lock.lock();
    // The promise is settled before the count drops, so a caller woken by its handle may still
    // find the pool full for a moment.
    --num_pending_tasks_;
    cond_.notify_all();
    task = Task();
  }
}

}  // namespace utils
