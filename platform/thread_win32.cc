#include "platform/thread.h"

#include <objbase.h>
#include <process.h>
#include <windows.h>

#include <new>

namespace kvlink {
namespace platform {

namespace {

struct EntryCall {
  ThreadEntryFunction entry;
  void* argument;
};

unsigned __stdcall Trampoline(void* raw) {
  const EntryCall call = *static_cast<EntryCall*>(raw);
  delete static_cast<EntryCall*>(raw);
  // Each worker sets COM up for itself; the result is not needed by the engine.
  CoInitialize(nullptr);
  const unsigned result = call.entry(call.argument);
  CoUninitialize();
  return result;
}

}  // namespace

Thread::~Thread() {
  if (handle_ != nullptr) {
    Join(-1);
    Close();
  }
}

bool Thread::Start(ThreadEntryFunction entry, void* argument, std::size_t stackBytes) {
  if (handle_ != nullptr) return false;
  EntryCall* call = new (std::nothrow) EntryCall{entry, argument};
  if (call == nullptr) return false;
  // Without the flag the size would be committed at once rather than reserved.
  const unsigned flags = stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  const uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Trampoline, call, flags, nullptr);
  if (handle == 0) {
    delete call;
    return false;
  }
  handle_ = reinterpret_cast<void*>(handle);
  return true;
}

bool Thread::Join(int timeoutMs) {
  if (handle_ == nullptr) return true;
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(handle_, limit) == WAIT_OBJECT_0;
}

void Thread::Close() {
  if (handle_ == nullptr) return;
  CloseHandle(handle_);
  handle_ = nullptr;
}

void YieldThread() {
  SwitchToThread();
}

void SleepMilliseconds(int milliseconds) {
  // The check also stops -1 from turning into INFINITE when cast to DWORD.
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
}  // namespace kvlink
