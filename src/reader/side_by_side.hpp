#pragma once
// Work run on several threads at once, every thread joined before the call returns, however it
// returns.

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

// A thread joined when it goes. Not std::jthread: its stop token counts its owners with a C
// library symbol (__libc_single_threaded) that glibc has only since 2.32, newer than the one the
// wheels are built for.
class JoiningThread {
 public:
  template <class Body>
  explicit JoiningThread(Body&& body) : thread_(std::forward<Body>(body)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs work(0), .., work(count - 1), which must not throw: work(0) on the calling thread, each
// other on a thread of its own. Work for which no thread can be started (the system's limit on
// threads reached) is done on the calling thread after work(0).
template <class Work>
void run_side_by_side(std::size_t count, Work& work) {
  std::vector<std::size_t> left_over;
  left_over.reserve(count);
  std::vector<JoiningThread> threads;
  threads.reserve(count);
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      left_over.push_back(i);
    }
  }
  if (count > 0) work(0);
  for (const std::size_t i : left_over) work(i);
}

// Runs work(0), .., work(items - 1), which must not throw, on at most `threads` threads, the
// calling thread among them, each taking the next item none has taken yet: on a machine shared
// with others, a thread that is given less time does fewer items, and the slowest one holds up the
// end by one item at most, not by a whole share.
template <class Work>
void share_out(std::size_t items, std::size_t threads, Work& work) {
  std::atomic<std::size_t> next{0};
  auto take_items = [&](std::size_t) noexcept {
    for (std::size_t item = next.fetch_add(1, std::memory_order_relaxed); item < items;
         item = next.fetch_add(1, std::memory_order_relaxed)) {
      work(item);
    }
  };
  run_side_by_side(std::min(items, threads), take_items);
}

}  // namespace quorval
