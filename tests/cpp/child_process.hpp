#pragma once
// Runs a piece of test code in a forked child, so that process-wide state (the backtrace mode, the
// note flag, the standard-output writer) starts fresh, and captures what it writes to descriptors
// 1 and 2. The child hands one string back to the parent; it must not use gtest assertions.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::testing {

struct ChildResult {
  int status = 0;      // as waitpid gives it
  std::string stdout_text;
  std::string stderr_text;
  std::string result;  // what the child's body returned

  bool exited_normally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// An environment variable for the child: a value, or std::nullopt to unset it.
using ChildEnv = std::vector<std::pair<const char*, std::optional<std::string>>>;

namespace detail {

inline int anonymous_file(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

inline std::string read_whole(int fd) {
  std::string text;
  char chunk[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(fd);
  return text;
}

inline void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace detail

inline ChildResult run_in_child(const ChildEnv& env, const std::function<std::string()>& body) {
  const int out = detail::anonymous_file("child-stdout");
  const int err = detail::anonymous_file("child-stderr");
  const int result = detail::anonymous_file("child-result");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    try {
      detail::write_whole(result, body());
    } catch (...) {
      detail::write_whole(result, "unexpected exception in the child");
      _exit(3);
    }
    _exit(0);
  }
  ChildResult child;
  waitpid(pid, &child.status, 0);
  child.stdout_text = detail::read_whole(out);
  child.stderr_text = detail::read_whole(err);
  child.result = detail::read_whole(result);
  return child;
}

// Puts a packet socket on `target_fd`, on which every write(2) arrives as one message, so that a
// test sees exactly how its output was cut into writes.
class PacketCapture {
 public:
  explicit PacketCapture(int target_fd) {
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_);
    dup2(ends_[0], target_fd);
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
  }
  ~PacketCapture() {
    close(ends_[0]);
    close(ends_[1]);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Every write since the last call, each followed by '|'.
  std::string writes() {
    std::string seen;
    std::vector<char> message(1 << 16);
    for (ssize_t n; (n = recv(ends_[1], message.data(), message.size(), 0)) >= 0;) {
      seen.append(message.data(), static_cast<std::size_t>(n)).append("|");
    }
    return seen;
  }

 private:
  int ends_[2] = {-1, -1};
};

}  // namespace quorval::testing
