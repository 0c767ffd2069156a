#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db.h"
#include "service.h"

namespace ovira::server {

// The request workers: each thread owns one database connection and one
// ExamService on it, so a slow request (a large upload being written, a
// sign-in's password hash) holds up only its own worker. Jobs wait in a
// bounded queue; when it is full the caller is told to refuse the request.
class WorkerPool {
 public:
  // Runs on a worker with its service; null when the database cannot be
  // reached (the job answers 503 then).
  using Job = std::function<void(ExamService*)>;

  // `workers` threads, each connecting to `target` on start; `services`
  // share the login throttle.
  WorkerPool(int workers, DbTarget target, ServiceConfig config, std::size_t max_queue = 2000);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // false when the queue is full or the pool stopped (the job is not run).
  bool submit(Job job);
  // Finishes the jobs already queued and joins every worker.
  void stop();

  std::shared_ptr<LoginThrottle> throttle() const { return throttle_; }

 private:
  void run(int index);

  DbTarget target_;
  ServiceConfig config_;
  std::size_t max_queue_;
  std::shared_ptr<LoginThrottle> throttle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ovira::server
