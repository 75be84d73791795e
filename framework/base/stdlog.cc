/*
 * Sends a text from Print to the installed handler, or through Write when there is none. Write
 * builds the whole line with Prefix and Escape before it takes its lock, so only the output is
 * serialized. Print reads the handler, an atomic pointer, without a lock.
 */
#include "framework/base/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace orvex::stdlog {
namespace {

std::atomic<Handler> handler{nullptr};

}  // namespace

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string Escape(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c); break;
    }
  }
  return out;
}

void Write(std::string_view text) {
  std::string line = Prefix();
  line += Escape(text);
  line.push_back('\n');
  static std::mutex mu;
  std::lock_guard lk(mu);
  // One write per line, so lines from other writers to the same descriptor do not interleave.
  size_t off = 0;
  // A short write resumes at the first unsent byte.
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void Print(std::string_view text) {
  // Loaded once, so a concurrent SetHandler(nullptr) cannot null it between test and call.
  if (Handler h = handler.load(std::memory_order_acquire)) {
    h(text);
    return;
  }
  Write(text);
}

Handler SetHandler(Handler h) { return handler.exchange(h, std::memory_order_acq_rel); }

}  // namespace orvex::stdlog
