// Optional libraries loaded at run time, so that a program runs without them when they are
// missing (the bench's ZeroMQ column). A loaded library stays until the process ends.
#ifndef KVLINK_SUPPORT_SHARED_LIBRARY_H_
#define KVLINK_SUPPORT_SHARED_LIBRARY_H_

#include <string>

namespace kvlink_tool {

// The library `fileName` from the system's search path, or null with the system's reason.
void* LoadSharedLibrary(const std::string& fileName, std::string* reason);

// The address of `symbol` in a library LoadSharedLibrary returned, or null.
void* FindLibrarySymbol(void* library, const char* symbol);

}  // namespace kvlink_tool

#endif  // KVLINK_SUPPORT_SHARED_LIBRARY_H_
