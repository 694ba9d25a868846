// An opt-in account of what the library did with each connection and why: one line per event,
// written whole by a writer thread so that neither a slow destination nor a full one holds the
// thread that saw the event.
// See docs/internals.md, The trace.
#ifndef KVLINK_TRANSPORT_TRACE_H_
#define KVLINK_TRANSPORT_TRACE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

// The format check of Write: MinGW's GCC formats as C99 does (gnu_printf); Clang knows printf.
#if defined(__clang__)
#define KVLINK_TRACE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KVLINK_TRACE_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif

namespace kvlink {
namespace trace {

// Unset, empty or "0": off; "stderr": standard error; anything else: a file appended to.
constexpr const char* kVariable = "KVLINK_TRACE";
// The longest line, newline included; longer facts are cut short.
constexpr std::size_t kMaxLineBytes = 1024;
// Lines waiting for the writer take at most this; the rest are counted and reported as dropped.
constexpr std::size_t kQueueBytes = 256 * 1024;
// How long Flush waits for the lines queued so far once the writer runs, and how long at most
// for a writer thread that has not begun (under Wine a thread can take seconds to start).
constexpr int kFlushMs = 200;
constexpr int kFlushStartMs = 5000;

struct Binding;  // a destination and an object's name, kept for the process

// One object's side of the trace. Off, it is one pointer that KVLINK_TRACE_EVENT tests.
class Tracer {
 public:
  Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Read KVLINK_TRACE anew and name the object in each line: a server's kind and port, or a
  // client's kind and the peer it connects to. A destination that cannot be opened is off.
  void ConfigureServer(const char* kind, std::uint16_t port);
  void ConfigureClient(const char* kind, const char* address, std::uint16_t port);
  void Off() { binding_.store(nullptr, std::memory_order_release); }

  bool on() const { return binding_.load(std::memory_order_relaxed) != nullptr; }
  // One that is never configured, for an engine whose owner gave it none.
  static const Tracer& Silent();

  // Queues one line: the event's name, then facts, "key=value" pairs made by the format.
  void Write(const char* event, const char* facts, ...) const KVLINK_TRACE_PRINTF(3, 4);
  // Waits up to kFlushMs for this object's lines so far to be written; for host calls that end
  // in a failure, and for Stop and Close, since the host may end the process next.
  void Flush() const;

 private:
  void Configure(const char* kind, const char* where);

  std::atomic<const Binding*> binding_{nullptr};
};

// The system's words for an error, held for one event's facts: reason="%s".
class Reason {
 public:
  explicit Reason(int error);
  const char* c_str() const { return text_; }

 private:
  char text_[160];
};

// Writes up to `count` bytes as two-digit hex without spaces ("0005ff") into text.
void HexBytes(const void* data, std::size_t count, char* text, std::size_t size);

}  // namespace trace
}  // namespace kvlink

// One event, one line; with the trace off the facts are not even evaluated.
#define KVLINK_TRACE_EVENT(tracer, event, ...)             \
  do {                                                     \
    if ((tracer).on()) (tracer).Write(event, __VA_ARGS__); \
  } while (0)

#endif  // KVLINK_TRANSPORT_TRACE_H_
