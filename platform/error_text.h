// The system's own words for an error number, for the trace.
#ifndef KVLINK_PLATFORM_ERROR_TEXT_H_
#define KVLINK_PLATFORM_ERROR_TEXT_H_

#include <cstddef>

namespace kvlink {
namespace platform {

// Writes the system's text for a socket or system error (errno, or a Windows Sockets or Win32
// code) into text as one line, "words (N)" without a full stop; "error N" when it has none.
void SystemErrorText(int error, char* text, std::size_t size);

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_ERROR_TEXT_H_
