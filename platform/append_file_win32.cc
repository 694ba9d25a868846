/*
 * Implements AppendFile over a Win32 handle, which is null while nothing is open and is closed
 * only when OpenPath made it.
 */
#include "platform/append_file.h"

#include <windows.h>

namespace kvlink {
namespace platform {

bool AppendFile::OpenPath(const char* path) {
  Close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the end, whole.
  HANDLE handle = ::CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle_ = handle;
  open_ = true;
  owned_ = true;
  return true;
}

bool AppendFile::OpenStandardError() {
  Close();
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  // Null means the process has no standard error, and INVALID_HANDLE_VALUE means the call failed.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  handle_ = handle;
  open_ = true;
  owned_ = false;
  return true;
}

void AppendFile::Close() {
  if (open_ && owned_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  open_ = false;
  owned_ = false;
}

bool AppendFile::WriteWhole(const char* data, std::size_t length) {
  if (!open_) return false;
  while (length > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so a larger one must not be cut off by the cast: 0x50000000
    // bytes go as 0x40000000 and then 0x10000000.
    const DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!::WriteFile(static_cast<HANDLE>(handle_), data, piece, &written, nullptr) || written == 0)
      return false;
    data += written;
    length -= written;
  }
  return true;
}

}  // namespace platform
}  // namespace kvlink
