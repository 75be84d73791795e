#include "framework/base/stdlog.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace orvex::stdlog {

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Print(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  static std::mutex mu;
  std::lock_guard lk(mu);
  // One write per line, so lines from other writers to the same descriptor do not interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace orvex::stdlog
