/*
 * Runs queued jobs on a fixed set of threads, each keeping its own connection and service as
 * locals of run(). submit() and the workers share the queue and the stop flag under one mutex.
 * stop() sets the flag, and the workers drain the queue before they are joined.
 */
#include "worker_pool.h"

#include <pthread.h>

#include <string>

#include "server_log.h"

namespace ovira::server {

WorkerPool::WorkerPool(int workers, DbTarget target, ServiceConfig config, std::size_t max_queue)
    : target_(std::move(target)),
      config_(std::move(config)),
      max_queue_(max_queue),
      throttle_(std::make_shared<LoginThrottle>()) {
  // Started in the body, when the members that run() reads are already built.
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= max_queue_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::run(int index) {
  const std::string name = "exam-worker-" + std::to_string(index);
  // Linux takes at most 15 characters here and fails on a longer name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_ptr<Db> db;
  std::unique_ptr<ExamService> service;
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only once stopping, so jobs left over still run first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Connect on first use and again after the connection was lost (a
    // database restart): the job then runs on a fresh connection.
    if (!db || !db->impl().alive()) {
      // The service was built on *db, so it goes first.
      service.reset();
      db.reset();
      try {
        db = std::make_unique<Db>(target_);
        service = std::make_unique<ExamService>(*db, config_, ExamService::Clock{}, throttle_);
      } catch (const std::exception& e) {
        log_error("{} cannot reach the database: {}", name, e.what());
      }
    }
    job(service.get());
  }
}

}  // namespace ovira::server
