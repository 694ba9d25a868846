#include "platform/event.h"

#include <windows.h>

namespace kvlink {
namespace platform {

bool Event::Create(ResetMode mode) {
  Close();
  handle_ = CreateEventW(nullptr, mode == ResetMode::kManual ? TRUE : FALSE, FALSE, nullptr);
  return handle_ != nullptr;
}

void Event::Close() {
  if (handle_ == nullptr) return;
  CloseHandle(handle_);
  handle_ = nullptr;
}

void Event::Set() {
  if (handle_ != nullptr) SetEvent(handle_);
}

void Event::Reset() {
  if (handle_ != nullptr) ResetEvent(handle_);
}

bool Event::Wait(int timeoutMs) {
  if (handle_ == nullptr) return false;
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(handle_, limit) == WAIT_OBJECT_0;
}

}  // namespace platform
}  // namespace kvlink
