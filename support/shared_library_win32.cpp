// Win32 side of run-time library loading: LoadLibrary and GetProcAddress.
#include "shared_library.h"

#include <windows.h>

namespace kvlink_tool {

void* LoadSharedLibrary(const std::string& fileName, std::string* reason) {
  HMODULE library = LoadLibraryA(fileName.c_str());
  if (library == nullptr) *reason = "LoadLibrary failed, error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindLibrarySymbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

}  // namespace kvlink_tool
