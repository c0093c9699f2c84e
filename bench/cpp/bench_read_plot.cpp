// Times read_plot_file on generated plot files of about 50 MB and prints MB/s and values/s.
//   bench_read_plot [megabytes] [repeats]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "reader/plot_file.hpp"

namespace {

// One benchmark case. The width both formats the generated fields and is passed to read_plot_file,
// so the two agree.
struct Shape {
  std::size_t parameters;
  int width;
  const char* eol;
};

// Values as a Fortran E-format writer prints them: 6 or 9 significant digits, signs, zeros, tiny
// and large exponents, negative values touching the field before.
std::string field_text(std::mt19937_64& random, int width) {
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<int> kind(0, 19);
  const int which = kind(random);
  double value = which == 0 ? 0.0 : mantissa(random) * std::pow(10.0, exponent(random));
  // Odd kinds are negated, so half of the values are negative; kind 0 is even, which keeps zero
  // positive.
  if (which % 2 == 1) value = -value;
  char buffer[64];
  // A negative value fills its field exactly: sign, digit, point, 5 decimals and a four-character
  // exponent make 12, and 8 decimals make 15. A positive one gets a leading blank.
  const int precision = width == 12 ? 5 : 8;
  std::snprintf(buffer, sizeof buffer, "%*.*E", width, precision, value);
  return buffer;
}

std::string generate(const Shape& shape, std::size_t target_bytes) {
  // The fixed seed gives a shape the same bytes on every run, so timings can be compared.
  std::mt19937_64 random(12345);
  std::string text = " TALVOR benchmark run " + std::to_string(shape.parameters) + shape.eol;
  for (std::size_t j = 0; j < shape.parameters; ++j) {
    text += "  PARAMETER_" + std::to_string(j) + shape.eol;
  }
  // The size is checked only between steps, so the text ends on a complete step and may pass the
  // target by part of one.
  for (std::size_t block = 0; text.size() < target_bytes; ++block) {
    text += "  TIME STEP " + std::to_string(block) + shape.eol;
    for (std::size_t j = 0; j < shape.parameters; ++j) {
      text += field_text(random, shape.width);
      // Ten fields go on a line, and the second test ends a shorter last one: 23 parameters give
      // lines of 10, 10 and 3.
      if (j % 10 == 9 || j + 1 == shape.parameters) text += shape.eol;
    }
  }
  return text;
}

std::string write_temp(const std::string& text) {
  // mkstemp replaces the X characters in place, so this must be a writable array; it then holds
  // the name to return.
  char path[] = "/tmp/quorval-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from the count already written.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

void run(const Shape& shape, std::size_t megabytes, int repeats) {
  const std::string text = generate(shape, megabytes << 20);
  const std::string path = write_temp(text);
  std::vector<double> seconds;
  std::size_t values = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const quorval::Table table = quorval::read_plot_file(path, static_cast<unsigned>(shape.width));
    // The clock is read while the table is still alive, so freeing it is not timed.
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    values = table.values.size();
  }
  unlink(path.c_str());
  std::sort(seconds.begin(), seconds.end());
  // With an even number of runs this takes the upper of the two middle times.
  const double median = seconds[seconds.size() / 2];
  std::printf("n=%-5zu w=%-2d %-4s %6.1f MB  %7.1f MB/s  %6.1f Mvalues/s  %5.2f ns/value\n",
              shape.parameters, shape.width, shape.eol[0] == '\r' ? "CRLF" : "LF",
              static_cast<double>(text.size()) / 1e6, static_cast<double>(text.size()) / 1e6 / median,
              static_cast<double>(values) / 1e6 / median, median * 1e9 / static_cast<double>(values));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  // The file is read from the page cache: the figures are the reader's own cost.
  for (const Shape& shape : {Shape{23, 12, "\n"}, Shape{23, 15, "\n"}, Shape{500, 12, "\n"},
                             Shape{2000, 15, "\n"}, Shape{500, 12, "\r\n"}}) {
    run(shape, megabytes, repeats);
  }
}
