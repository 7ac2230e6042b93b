#include "kavo/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo {

std::size_t thread_count() {
    if (const char* env = std::getenv("KAVO_NUM_THREADS")) {
        const long value = std::strtol(env, nullptr, 10);
        if (value > 0) return static_cast<std::size_t>(value);
    }
    // Asking the system costs microseconds, which small kernel calls cannot afford.
    static const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    return hardware;
}

namespace {

// Set on pool workers and on a caller while its loop runs: a parallel_for
// started there runs inline instead of waiting for the busy pool.
thread_local bool inside_parallel_loop = false;

// Workers started once and parked between loops, so loops of a few
// microseconds (tree nodes) pay no thread start-up.
class ThreadPool {
public:
    void run(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t workers) {
        std::lock_guard<std::mutex> one_loop_at_a_time(loop_mutex_);
        ensure_threads(workers - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            n_ = n;
            next_.store(0);
            error_ = nullptr;
            helpers_ = workers - 1;
            pending_ = workers - 1;
            ++generation_;
        }
        wake_.notify_all();
        inside_parallel_loop = true;
        work();
        inside_parallel_loop = false;
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        body_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }

private:
    void ensure_threads(std::size_t count) {
        while (threads_.size() < count) {
            const std::size_t index = threads_.size();
            threads_.emplace_back([this, index] { serve(index); });
            threads_.back().detach();
        }
    }

    void serve(std::size_t index) {
        inside_parallel_loop = true;
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen && index < helpers_; });
                seen = generation_;
            }
            work();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    void work() {
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= n_) return;
            try {
                (*body_)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_.store(n_);
                return;
            }
        }
    }

    std::mutex loop_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t n_ = 0;
    std::atomic<std::size_t> next_{0};
    std::exception_ptr error_;
    std::size_t helpers_ = 0;
    std::size_t pending_ = 0;
    std::size_t generation_ = 0;
};

// A forked child has none of its parent's threads, so it starts a pool of its
// own. Pools are never destroyed: parked workers must outlive every caller,
// including static destructors at exit.
ThreadPool& pool() {
    static std::mutex guard;
    static ThreadPool* current = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(guard);
    if (current == nullptr || owner != getpid()) {
        current = new ThreadPool();
        owner = getpid();
    }
    return *current;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body,
                  std::size_t min_per_thread) {
    const std::size_t per_thread = std::max<std::size_t>(1, min_per_thread);
    const std::size_t workers = std::min(thread_count(), (n + per_thread - 1) / per_thread);
    if (workers <= 1 || inside_parallel_loop) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    pool().run(n, body, workers);
}

}  // namespace kavo
