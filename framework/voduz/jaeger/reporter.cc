// The reporter: a bounded queue of finished spans, sent by a background thread to the agent as
// Thrift compact Agent.emitBatch messages, one UDP datagram each.
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Agent.h"
#include "framework/voduz/jaeger/internal.h"

namespace orvex::voduz::jaeger {
namespace {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

// How often an address that did not resolve is looked up again.
constexpr std::chrono::seconds kResolveRetry{5};
// Room for a span list's header (a varint element count) beyond the empty batch's own.
constexpr size_t kListHeaderRoom = 5;

// Measures spans and builds messages in one reused memory buffer. Each method resets the buffer
// first, so the result covers that call alone. An instance must not be shared between threads.
class Encoder {
 public:
  Encoder() : buf_(std::make_shared<TMemoryBuffer>()), proto_(std::make_shared<TCompactProtocol>(buf_)) {}

  // The compact protocol restarts its field numbering for each struct, so a span takes as many
  // bytes alone as it does inside a batch's list.
  size_t SpanSize(const jthrift::Span& s) {
    buf_->resetBuffer();
    s.write(proto_.get());
    return buf_->available_read();
  }

  // The whole emitBatch message.
  std::string Message(const jthrift::Batch& b) {
    buf_->resetBuffer();
    jthrift::AgentClient client(proto_);
    client.send_emitBatch(b);
    return buf_->getBufferAsString();
  }

 private:
  std::shared_ptr<TMemoryBuffer> buf_;
  std::shared_ptr<TCompactProtocol> proto_;
};

}  // namespace

Reporter::Reporter(jthrift::Process process, std::string host, std::string port, std::string collector,
                   const Options& opts, Counters* counters)
    : process_(std::move(process)),
      host_(std::move(host)),
      port_(std::move(port)),
      collector_(std::move(collector)),
      opts_(opts),
      counters_(counters) {
  // Started in the body, after the members are initialised, because Run uses them from its first
  // step.
  thread_ = std::thread([this] { Run(); });
}

// Close joins the thread before the socket is closed, so no send can still be using fd_.
Reporter::~Reporter() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

// Called by the threads that finish spans. It only takes the lock and appends, never touching the
// network; a span that arrives after Close or at a full queue is dropped and counted.
void Reporter::Report(jthrift::Span span) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      counters_->closed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (queue_.size() >= opts_.QueueSize) {
      counters_->full.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    counters_->queued.fetch_add(1, std::memory_order_relaxed);
    // Equality gives one wake-up as the queue crosses the mark, not one for each later span. Run's
    // own condition uses >=, so spans added before it wakes do no harm.
    wake = opts_.FlushWhenHalfFull && queue_.size() == HalfQueue();
  }
  if (wake) cv_.notify_one();
}

// Can be called more than once, and the destructor calls it again. Spans already queued are still
// sent before the join returns, so this can block for as long as that takes.
void Reporter::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    stop_ = true;
  }
  cv_.notify_one();
  // A separate mutex, because Run needs mu_ to finish and joining under mu_ would deadlock. It
  // also lets concurrent callers take turns, so that one joins and the others find nothing to
  // join.
  std::lock_guard join_lk(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Reporter::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Ends on stop, on a half-full queue or when the interval is over. The result is ignored
    // because whatever is queued gets sent in each case.
    cv_.wait_for(lk, opts_.BufferFlushInterval,
                 [this] { return stop_ || (opts_.FlushWhenHalfFull && queue_.size() >= HalfQueue()); });
    // Takes the whole queue under the lock and sends after releasing it, so Report is not held up
    // by a slow network.
    std::vector<jthrift::Span> spans(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    // Read together with the queue. If Close comes during the send, this is still false and the
    // loop goes round once more for the spans queued meanwhile; once closed_ is set, no more can
    // arrive.
    bool stopping = stop_;
    lk.unlock();
    if (!spans.empty()) {
      // An exception leaving a thread's function ends the process, so a failed batch is logged and
      // the loop goes on.
      try {
        Send(std::move(spans));
      } catch (...) {
        LogError("jaeger: sending spans failed");
      }
    }
    lk.lock();
    if (stopping && queue_.empty()) return;
  }
}

// Opens the agent socket on first need and keeps it for later batches. Only the background thread
// calls it, through Send, so fd_ and next_resolve_ need no lock.
bool Reporter::Connect() {
  if (fd_ >= 0) return true;
  if (host_.empty()) return false;
  auto now = std::chrono::steady_clock::now();
  if (now < next_resolve_) return false;
  // Set before the lookup, so any failure below also waits. After a failure at second 0, batches
  // up to second 5 fail at once instead of each blocking in getaddrinfo.
  next_resolve_ = now + kResolveRetry;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    LogError(fmt::format("jaeger: agent address {}:{} not resolved: {}", host_, port_, gai_strerror(rc)));
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // Connecting a datagram socket sends nothing; it fixes the peer address so that Emit can use
    // plain send. Success does not show that an agent is listening.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
  }
  return false;
}

void Reporter::Send(std::vector<jthrift::Span> spans) {
  // A configured collector takes precedence over the agent and gets all spans in one request,
  // since the datagram limit does not apply to HTTP.
  if (!collector_.empty()) return Post(std::move(spans));
  if (!Connect()) {
    counters_->failed.fetch_add(spans.size(), std::memory_order_relaxed);
    return;
  }
  // Group spans so that each message stays within MaxPacketSize, from the encoded size of an
  // empty batch (process, stats, sequence number) plus each span's own.
  Encoder enc;
  jthrift::Batch empty;
  empty.process = process_;
  jthrift::ClientStats stats;
  // The largest values take the most bytes as varints, so the measured overhead is an upper bound
  // for the real numbers that MakeBatch fills in later.
  empty.__set_seqNo(std::numeric_limits<int64_t>::max());
  stats.fullQueueDroppedSpans = std::numeric_limits<int64_t>::max();
  stats.tooLargeDroppedSpans = std::numeric_limits<int64_t>::max();
  stats.failedToEmitSpans = std::numeric_limits<int64_t>::max();
  empty.__set_stats(stats);
  const size_t overhead = enc.Message(empty).size() + kListHeaderRoom;
  // The pending group is [first, i) and size is its estimated message size. With overhead 200, a
  // limit of 1000 and spans of 500, 400 and 300 bytes, the second would make 1100, so the first
  // goes alone and the other two share a message of 900.
  size_t first = 0, size = overhead;
  for (size_t i = 0; i < spans.size(); ++i) {
    size_t n = enc.SpanSize(spans[i]);
    // This span would not fit even alone. The spans before it are sent, it is skipped, and a new
    // group starts behind it.
    if (overhead + n > opts_.MaxPacketSize) {
      counters_->too_large.fetch_add(1, std::memory_order_relaxed);
      LogError(fmt::format("jaeger: span {} of {} bytes exceeds the datagram limit", spans[i].operationName, n));
      Emit(spans, first, i);
      first = i + 1;
      size = overhead;
      continue;
    }
    if (size + n > opts_.MaxPacketSize) {
      Emit(spans, first, i);
      first = i;
      size = overhead;
    }
    size += n;
  }
  Emit(spans, first, spans.size());
}

jthrift::Batch Reporter::MakeBatch(std::vector<jthrift::Span> spans) {
  jthrift::Batch b;
  b.process = process_;
  b.spans = std::move(spans);
  // Counts batches built, not delivered, so a failed send leaves a gap in the numbers. The drop
  // counts below are running totals, not changes since the last batch.
  b.__set_seqNo(++seq_no_);
  jthrift::ClientStats stats;
  stats.fullQueueDroppedSpans = static_cast<int64_t>(counters_->full.load(std::memory_order_relaxed));
  stats.tooLargeDroppedSpans = static_cast<int64_t>(counters_->too_large.load(std::memory_order_relaxed));
  stats.failedToEmitSpans = static_cast<int64_t>(counters_->failed.load(std::memory_order_relaxed));
  b.__set_stats(stats);
  return b;
}

void Reporter::Emit(std::vector<jthrift::Span>& spans, size_t first, size_t last) {
  // The range is empty when an oversized span comes first or directly follows another, and then no
  // message is sent.
  if (first >= last) return;
  // Moves the spans out, so a range can be emitted only once and its elements must not be read
  // afterwards.
  std::vector<jthrift::Span> part(std::make_move_iterator(spans.begin() + static_cast<std::ptrdiff_t>(first)),
                                  std::make_move_iterator(spans.begin() + static_cast<std::ptrdiff_t>(last)));
  Encoder enc;
  std::string msg = enc.Message(MakeBatch(std::move(part)));
  size_t count = last - first;
  // Does not wait: if the socket buffer is full the call fails and the spans count as failed,
  // without a retry.
  ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(msg.size())) {
    counters_->sent.fetch_add(count, std::memory_order_relaxed);
    counters_->batches.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_->failed.fetch_add(count, std::memory_order_relaxed);
  }
}

}  // namespace orvex::voduz::jaeger

namespace orvex::voduz::jaeger {
namespace {

// Claims all bytes as consumed, so the transfer goes on; without a write callback libcurl would
// print the response to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

void Reporter::CurlCleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

// Sends the bare Batch struct in Thrift's binary protocol, not the compact emitBatch message that
// the agent gets.
void Reporter::Post(std::vector<jthrift::Span> spans) {
  const size_t count = spans.size();
  auto buf = std::make_shared<TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  MakeBatch(std::move(spans)).write(&proto);
  std::string body = buf->getBufferAsString();

  // Created on first use and kept, so later posts can reuse the connection. If creation fails, the
  // next batch tries again.
  if (!curl_) curl_.reset(curl_easy_init());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-thrift"), &curl_slist_free_all);
  // No "Expect: 100-continue" round trip before the body.
  if (headers && !curl_slist_append(headers.get(), "Expect:")) headers.reset();
  if (!curl_ || !headers) {
    counters_->failed.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  CURL* c = curl_.get();
  // At least 1, because libcurl takes 0 to mean no time limit for the transfer.
  long timeout_ms = static_cast<long>(std::max<int64_t>(1, opts_.CollectorTimeout.count()));
  curl_easy_setopt(c, CURLOPT_URL, collector_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy these bytes, so body must live until the transfer ends. The size is
  // given explicitly because binary data may contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this batch's headers and body.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  // libcurl reports CURLE_OK for an HTTP error response too, so the status has to be checked as
  // well.
  if (rc == CURLE_OK && status >= 200 && status < 300) {
    counters_->sent.fetch_add(count, std::memory_order_relaxed);
    counters_->batches.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_->failed.fetch_add(count, std::memory_order_relaxed);
    LogError(fmt::format("jaeger: posting {} spans to {} failed: {}", count, collector_,
                         rc != CURLE_OK ? curl_easy_strerror(rc) : fmt::format("status {}", status)));
  }
}

}  // namespace orvex::voduz::jaeger
