// Win32-style event: manual or auto reset, with waits bounded in milliseconds.
#ifndef KVLINK_PLATFORM_EVENT_H_
#define KVLINK_PLATFORM_EVENT_H_

namespace kvlink {
namespace platform {

constexpr int kWaitForever = -1;

enum class ResetMode { kManual, kAuto };

// A flag under a lock with a condition variable: a slim reader/writer lock on Windows, which
// costs no system call while uncontended, and a pthread mutex elsewhere.
// An Event is empty until Create succeeds; Close makes it empty again.
class Event {
 public:
  Event() = default;
  ~Event() { Close(); }

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Creates an unnamed, non-signalled event. Returns false when the system cannot make one.
  bool Create(ResetMode mode);
  bool IsValid() const { return handle_ != nullptr; }
  void Close();

  void Set();
  void Reset();
  // Returns true when the event was signalled within timeoutMs (kWaitForever: no limit).
  // An auto-reset event is reset by the wait that sees it.
  bool Wait(int timeoutMs);

 private:
  void* handle_ = nullptr;
};

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_EVENT_H_
