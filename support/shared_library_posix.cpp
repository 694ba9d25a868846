// POSIX side of run-time library loading: dlopen and dlsym.
#include "shared_library.h"

#include <dlfcn.h>

namespace kvlink_tool {

void* LoadSharedLibrary(const std::string& fileName, std::string* reason) {
  void* library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    *reason = error != nullptr ? error : "dlopen failed";
  }
  return library;
}

void* FindLibrarySymbol(void* library, const char* symbol) {
  return dlsym(library, symbol);
}

}  // namespace kvlink_tool
