#include "reader/failure/report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "reader/failure/machinery.hpp"

// glibc 2.34 moved dladdr from libdl into libc under a new symbol version. Binding to the
// original version keeps the module loadable on older C libraries, which find it in libdl; newer
// ones still export it under that version.
#if defined(__GLIBC__) && defined(__x86_64__) && __GLIBC_PREREQ(2, 34)
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#endif

namespace quorval {
namespace {

constexpr const char* kBacktraceVariable = "QUORVAL_BACKTRACE";
constexpr std::string_view kOffNote =
    "note: run with `QUORVAL_BACKTRACE=1` environment variable to display a backtrace\n";
constexpr std::string_view kShortNote =
    "note: Some details are omitted, run with `QUORVAL_BACKTRACE=full` for a verbose "
    "backtrace.\n";
constexpr std::size_t kStagingSize = 512;
constexpr int kMaxFrames = 128;

std::mutex g_report_lock;
bool g_note_written = false;  // guarded by g_report_lock

}  // namespace
}  // namespace quorval

// Bounds of the failure machinery's section, defined by the linker.
extern "C" [[gnu::visibility("hidden")]] const char __start_quorval_failure_text[];
extern "C" [[gnu::visibility("hidden")]] const char __stop_quorval_failure_text[];

namespace quorval {
namespace {

struct Decimal {
  char digits[24];
  std::size_t length;
};
template <typename Integer>
Decimal decimal(Integer value) noexcept {
  Decimal d{};
  const char* end = std::to_chars(d.digits, d.digits + sizeof d.digits, value).ptr;
  d.length = static_cast<std::size_t>(end - d.digits);
  return d;
}
std::string_view view(const Decimal& d) noexcept { return {d.digits, d.length}; }

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

BacktraceMode read_backtrace_mode() noexcept {
  const char* value = std::getenv(kBacktraceVariable);
  if (value == nullptr || std::strcmp(value, "0") == 0) return BacktraceMode::Off;
  if (std::strcmp(value, "full") == 0) return BacktraceMode::Full;
  return BacktraceMode::Short;
}

bool in_failure_machinery(const void* return_address) noexcept {
  // A return address points just past the call, which for a call that never returns can be the
  // first byte of the next function: look at the byte before it.
  const char* pc = static_cast<const char*>(return_address) - 1;
  return pc >= __start_quorval_failure_text && pc < __stop_quorval_failure_text;
}

std::string_view file_base_name(const char* path) noexcept {
  if (path == nullptr) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

QUORVAL_FAILURE_MACHINERY void write_frame(std::size_t index, void* address) noexcept {
  Dl_info info{};
  const bool found = dladdr(address, &info) != 0;
  const Decimal number = decimal(index);
  char padded[8] = "    ";
  const std::size_t pad = number.length < 4 ? 4 - number.length : 0;
  write_all_ignoring_errors(2, std::string_view(padded, pad));
  write_all_ignoring_errors(2, view(number));
  write_all_ignoring_errors(2, ": ");
  if (found && info.dli_sname != nullptr) {
    int status = 0;
    std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
    write_all_ignoring_errors(2, demangled ? demangled.get() : info.dli_sname);
  } else {
    // Hidden symbols are not in dladdr's reach: name the module and the offset instead, which
    // addr2line turns into a function and a line.
    char offset[2 + 2 * sizeof(std::uintptr_t)] = "0x";
    const auto base = found ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
    const auto relative = reinterpret_cast<std::uintptr_t>(address) - base;
    const char* end = std::to_chars(offset + 2, offset + sizeof offset, relative, 16).ptr;
    write_all_ignoring_errors(2, "<unknown> in ");
    write_all_ignoring_errors(2, file_base_name(found ? info.dli_fname : nullptr));
    write_all_ignoring_errors(2, "+");
    write_all_ignoring_errors(2, std::string_view(offset, static_cast<std::size_t>(end - offset)));
  }
  write_all_ignoring_errors(2, "\n");
}

QUORVAL_FAILURE_MACHINERY void write_backtrace(BacktraceMode mode) noexcept {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  write_all_ignoring_errors(2, "stack backtrace:\n");
  std::size_t shown = 0;
  for (int i = 0; i < count; ++i) {
    if (mode == BacktraceMode::Short && in_failure_machinery(frames[i])) continue;
    write_frame(shown++, frames[i]);
  }
  if (mode == BacktraceMode::Short) write_all_ignoring_errors(2, kShortNote);
}

// The system call, not gettid(): glibc has wrapped it only since 2.30.
long current_thread_id() noexcept { return ::syscall(SYS_gettid); }

// Staged whole so that one write puts it out and no other writer to descriptor 2 can split it.
void write_heading(std::string_view text, const SourcePosition& where) noexcept {
  const Decimal tid = decimal(current_thread_id());
  const Decimal line = decimal(where.line);
  const Decimal column = decimal(where.column);
  const std::string_view pieces[] = {
      "\nthread '<unnamed>' (", view(tid), ") panicked at ", where.file, ":", view(line), ":",
      view(column), ":\n", text, "\n"};
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (total > kStagingSize) {
    for (std::string_view piece : pieces) write_all_ignoring_errors(2, piece);
    return;
  }
  char staging[kStagingSize];
  std::size_t used = 0;
  for (std::string_view piece : pieces) {
    std::memcpy(staging + used, piece.data(), piece.size());
    used += piece.size();
  }
  write_all_ignoring_errors(2, std::string_view(staging, used));
}

}  // namespace

BacktraceMode backtrace_mode() noexcept {
  static const BacktraceMode mode = read_backtrace_mode();
  return mode;
}

QUORVAL_FAILURE_MACHINERY void write_failure_report(std::string_view text,
                                                    const SourcePosition& where) noexcept {
  std::lock_guard lock(g_report_lock);
  write_heading(text, where);
  // A report made while an earlier abort of this thread is still unwinding is the sign of a
  // failure inside failure handling: show everything.
  const BacktraceMode mode = aborts_in_flight() > 1 ? BacktraceMode::Full : backtrace_mode();
  if (mode != BacktraceMode::Off) {
    write_backtrace(mode);
  } else if (!g_note_written) {
    g_note_written = true;
    write_all_ignoring_errors(2, kOffNote);
  }
}

void write_resume_notice() noexcept {
  write_all_ignoring_errors(2,
                            "Resuming an abort after a NativeAbort was fetched from Python.\n"
                            "Python stack trace below:\n");
}

void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// No report lock here: memory ran out, possibly inside a report that holds it, and the process
// ends right after.
QUORVAL_FAILURE_MACHINERY void write_backtrace_or_note_always() noexcept {
  const BacktraceMode mode = backtrace_mode();
  if (mode == BacktraceMode::Off) {
    write_all_ignoring_errors(2, kOffNote);
  } else {
    write_backtrace(mode);
  }
}

}  // namespace quorval
