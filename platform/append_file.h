// A file that many writers append whole lines to: the trace's destination.
#ifndef KVLINK_PLATFORM_APPEND_FILE_H_
#define KVLINK_PLATFORM_APPEND_FILE_H_

#include <cstddef>

namespace kvlink {
namespace platform {

// Thinly wraps a descriptor opened with O_APPEND, or a handle with FILE_APPEND_DATA alone, so
// that each write lands whole at the end even when other processes append to the same file.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }

  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path for appending, creating it when missing. False when it cannot be opened.
  bool OpenPath(const char* path);
  // Writes to this process's standard error, which stays open after Close. False without one.
  bool OpenStandardError();
  bool IsOpen() const { return open_; }
  void Close();

  // Writes the bytes in one system call (more only if the system takes part of them); a call
  // of at most 4096 bytes reaches a pipe whole. False when the destination takes none.
  bool WriteWhole(const char* data, std::size_t length);

 private:
  bool open_ = false;
  bool owned_ = false;  // false for standard error, which belongs to the host
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
};

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_APPEND_FILE_H_
