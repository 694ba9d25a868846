// The soak's own OS calls: a raw loopback peer that can reset its connection, a free-port
// finder, and the process's resident memory and open descriptors (handles on Windows).
#ifndef KVLINK_TESTS_SOAK_SOAK_OS_H_
#define KVLINK_TESTS_SOAK_SOAK_OS_H_

#include <cstddef>
#include <cstdint>

namespace kvlink_soak {

// A port on 127.0.0.1 that the system handed out a moment ago; 0 if none could be had.
std::uint16_t FindFreeLoopbackPort();

// A blocking TCP connection to 127.0.0.1 that writes exact bytes, closed on destruction.
class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connect(std::uint16_t port);
  bool connected() const { return handle_ != kNoHandle; }
  bool SendAll(const void* data, std::size_t length);
  // Orderly close: every byte written goes out, then the end of the stream.
  void Close();
  // Abortive close (linger 0): a reset, which may discard bytes not yet read by the peer.
  void Reset();

 private:
  static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
  std::uintptr_t handle_ = kNoHandle;
};

// Resident memory of this process in bytes; 0 if unknown.
std::uint64_t ResidentBytes();
// Open file descriptors (POSIX) or handles (Windows) of this process; -1 if unknown.
long OpenHandleCount();
// "descriptors" or "handles", for the report.
const char* HandleKind();
// True for a Windows build running under Wine.
bool RunningUnderWine();

}  // namespace kvlink_soak

#endif  // KVLINK_TESTS_SOAK_SOAK_OS_H_
