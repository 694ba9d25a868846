// See docs/internals.md, The trace.
#include "transport/trace.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/error_text.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/wall_clock.h"

namespace kvlink {
namespace trace {
namespace {

// A pipe takes a write of this many bytes whole, so the writer never cuts a batch finer.
constexpr std::size_t kWholeWriteBytes = 4096;
// Bounds on what one process keeps; past them the trace stays off.
constexpr std::size_t kMaxSinks = 16;
constexpr std::size_t kMaxBindings = 4096;

// One destination, shared by every object of the process that names it.
class Sink {
 public:
  explicit Sink(const std::string& destination) : destination_(destination) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Open();
  const std::string& destination() const { return destination_; }
  void Push(const char* line, std::size_t length);
  void Flush();

 private:
  static unsigned WriterEntry(void* self);
  void RunWriter();
  void WriteBatch(const std::string& batch);
  void StartWriterLocked() REQUIRES(lock_);

  const std::string destination_;
  platform::AppendFile file_;  // opened once, then written by the writer only
  platform::Event wake_;
  std::string writing_;  // the writer's batch, outside the lock
  platform::RecursiveMutex lock_;
  std::string pending_ GUARDED_BY(lock_);
  std::uint64_t queuedLines_ GUARDED_BY(lock_) = 0;   // every line pushed, dropped or not
  std::uint64_t doneLines_ GUARDED_BY(lock_) = 0;     // written, failed or dropped
  std::uint64_t droppedLines_ GUARDED_BY(lock_) = 0;  // dropped since the last report
  bool writerRunning_ GUARDED_BY(lock_) = false;
  bool writerBegun_ GUARDED_BY(lock_) = false;  // the writer thread has begun to run
  platform::Thread writer_ GUARDED_BY(lock_);
};

bool Sink::Open() {
  const bool opened =
      destination_ == "stderr" ? file_.OpenStandardError() : file_.OpenPath(destination_.c_str());
  if (!opened || !wake_.Create(platform::ResetMode::kAuto)) return false;
  {
    platform::MutexLock hold(&lock_);  // not shared yet, but the queue's fields have one rule
    pending_.reserve(kQueueBytes);
  }
  writing_.reserve(kQueueBytes);
  return true;
}

void Sink::Push(const char* line, std::size_t length) {
  platform::MutexLock hold(&lock_);
  ++queuedLines_;
  if (pending_.size() + length > kQueueBytes) {
    ++droppedLines_;
    ++doneLines_;
  } else {
    pending_.append(line, length);
  }
  if (!writerRunning_) StartWriterLocked();
  wake_.Set();
}

void Sink::StartWriterLocked() {
  // A start that failed left no thread: the next line tries again.
  writerBegun_ = false;
  writerRunning_ = writer_.Start(&Sink::WriterEntry, this, 64 * 1024);
}

unsigned Sink::WriterEntry(void* self) {
  static_cast<Sink*>(self)->RunWriter();
  return 0;
}

void Sink::RunWriter() {
  {
    platform::MutexLock hold(&lock_);
    writerBegun_ = true;
  }
  // It runs until the process ends. Idle, it waits without a time limit, so that it runs none of
  // the library's code after the library is unloaded.
  for (;;) {
    std::uint64_t dropped = 0;
    {
      platform::MutexLock hold(&lock_);
      if (!pending_.empty() || droppedLines_ != 0) {
        writing_.swap(pending_);
        dropped = droppedLines_;
        droppedLines_ = 0;
      }
    }
    if (!writing_.empty() || dropped > 0) {
      WriteBatch(writing_);
      std::uint64_t lines = 0;
      for (char c : writing_)
        lines += c == '\n' ? 1 : 0;
      writing_.clear();
      if (dropped > 0) {
        const platform::UtcTime t = platform::CurrentUtcTime();
        char line[160];
        const int length = std::snprintf(
            line, sizeof line,
            "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ pid=%lu trace - trace.dropped lines=%llu\n",
            t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond,
            platform::CurrentProcessId(), static_cast<unsigned long long>(dropped));
        if (length > 0) file_.WriteWhole(line, static_cast<std::size_t>(length));
      }
      platform::MutexLock hold(&lock_);
      doneLines_ += lines;
    }
    wake_.Wait(platform::kWaitForever);
  }
}

void Sink::WriteBatch(const std::string& batch) {
  // Whole lines, at most kWholeWriteBytes a call: no other writer's bytes land inside a line.
  std::size_t start = 0;
  while (start < batch.size()) {
    std::size_t end = start;
    for (;;) {
      const std::size_t newline = batch.find('\n', end);
      if (newline == std::string::npos) {
        end = batch.size();
        break;
      }
      if (newline + 1 - start > kWholeWriteBytes && end > start) break;
      end = newline + 1;
      if (end - start >= kWholeWriteBytes) break;
    }
    file_.WriteWhole(batch.data() + start, end - start);  // a failed write is lost, silently
    start = end;
  }
}

void Sink::Flush() {
  std::uint64_t target = 0;
  {
    platform::MutexLock hold(&lock_);
    target = queuedLines_;
    if (doneLines_ >= target) return;
  }
  // Only time the writer has had counts: a slow destination holds the caller kFlushMs at most.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point begun = Clock::time_point::max();
  for (;;) {
    platform::SleepMilliseconds(1);
    const Clock::time_point now = Clock::now();
    platform::MutexLock hold(&lock_);
    if (doneLines_ >= target || !writerRunning_) return;
    if (writerBegun_ && begun == Clock::time_point::max()) begun = now;
    if (now - start >= std::chrono::milliseconds(kFlushStartMs)) return;
    if (begun != Clock::time_point::max() && now - begun >= std::chrono::milliseconds(kFlushMs))
      return;
  }
}

// The sinks and names of the process, never freed: a worker may still write through one.
struct Registry {
  platform::RecursiveMutex lock;
  std::vector<Sink*> sinks GUARDED_BY(lock);
  std::vector<Binding*> bindings GUARDED_BY(lock);
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

struct Binding {
  Sink* sink;
  char object[96];  // "typed-server port=5050"
};

void Tracer::ConfigureServer(const char* kind, std::uint16_t port) {
  char where[16];
  std::snprintf(where, sizeof where, "port=%u", static_cast<unsigned>(port));
  Configure(kind, where);
}

void Tracer::ConfigureClient(const char* kind, const char* address, std::uint16_t port) {
  char where[80];
  std::snprintf(where, sizeof where, "peer=%s:%u", address == nullptr ? "" : address,
                static_cast<unsigned>(port));
  Configure(kind, where);
}

void Tracer::Configure(const char* kind, const char* where) {
  std::string value;
  platform::GetEnvironmentText(kVariable, &value);
  if (value.empty() || value == "0") {
    Off();
    return;
  }
  char object[sizeof(Binding::object)];
  std::snprintf(object, sizeof object, "%s %s", kind, where);
  Registry& registry = TheRegistry();
  platform::MutexLock hold(&registry.lock);
  Sink* sink = nullptr;
  for (Sink* known : registry.sinks)
    if (known->destination() == value) sink = known;
  if (sink == nullptr) {
    if (registry.sinks.size() >= kMaxSinks) {
      Off();
      return;
    }
    sink = new Sink(value);
    if (!sink->Open()) {  // unwritable: the library goes on, silent
      delete sink;
      Off();
      return;
    }
    registry.sinks.push_back(sink);
  }
  for (const Binding* known : registry.bindings) {
    if (known->sink == sink && std::strcmp(known->object, object) == 0) {
      binding_.store(known, std::memory_order_release);
      return;
    }
  }
  if (registry.bindings.size() >= kMaxBindings) {
    Off();
    return;
  }
  Binding* binding = new Binding{sink, {}};
  std::memcpy(binding->object, object, sizeof object);
  registry.bindings.push_back(binding);
  binding_.store(binding, std::memory_order_release);
}

void Tracer::Write(const char* event, const char* facts, ...) const {
  const Binding* binding = binding_.load(std::memory_order_acquire);
  if (binding == nullptr) return;
  char line[kMaxLineBytes];
  const platform::UtcTime t = platform::CurrentUtcTime();
  int head = std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ pid=%lu %s %s ",
                           t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond,
                           platform::CurrentProcessId(), binding->object, event);
  if (head < 0) return;
  std::size_t length = static_cast<std::size_t>(head);
  if (length > sizeof line - 2) length = sizeof line - 2;
  va_list arguments;
  va_start(arguments, facts);
  const int body = std::vsnprintf(line + length, sizeof line - 1 - length, facts, arguments);
  va_end(arguments);
  if (body > 0) length += static_cast<std::size_t>(body);
  if (length > sizeof line - 2) length = sizeof line - 2;
  while (length > 0 && line[length - 1] == ' ')
    --length;  // no facts: no trailing space
  line[length++] = '\n';
  binding->sink->Push(line, length);
}

void Tracer::Flush() const {
  const Binding* binding = binding_.load(std::memory_order_acquire);
  if (binding != nullptr) binding->sink->Flush();
}

const Tracer& Tracer::Silent() {
  static const Tracer* const silent = new Tracer;
  return *silent;
}

Reason::Reason(int error) {
  platform::SystemErrorText(error, text_, sizeof text_);
}

void HexBytes(const void* data, std::size_t count, char* text, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at + 2 < size; ++i) {
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0x0f];
  }
  text[at] = '\0';
}

}  // namespace trace
}  // namespace kvlink
