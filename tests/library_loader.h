// Loads the built library at run time and finds its factories, as a host application does.
#ifndef KVLINK_TESTS_LIBRARY_LOADER_H_
#define KVLINK_TESTS_LIBRARY_LOADER_H_

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* path) {
#if defined(_WIN32)
    handle_ = LoadLibraryA(path);
#else
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  // The library stays loaded: objects are never freed and their worker threads run its code.
  ~LoadedLibrary() = default;

  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const {
    return handle_ != nullptr;
  }

  template <typename Function>
  Function ByName(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
    return reinterpret_cast<Function>(dlsym(handle_, name));
#endif
  }

#if defined(_WIN32)
  template <typename Function>
  Function ByOrdinal(std::uint16_t ordinal) const {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(ordinal))));
  }
#endif

 private:
  void* handle_ = nullptr;
};

#endif  // KVLINK_TESTS_LIBRARY_LOADER_H_
