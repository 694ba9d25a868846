// Win32 side of the soak's OS calls.
#include "soak_os.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <vector>

namespace kvlink_soak {
namespace {

// Windows Sockets stay started for the life of the process.
bool StartNetwork() {
  // The static runs its initialiser once, even with several threads calling; a failed start is
  // remembered too, and every later NewSocket then returns INVALID_SOCKET.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

SOCKET NewSocket() {
  if (!StartNetwork()) return INVALID_SOCKET;
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

std::uint16_t FindFreeLoopbackPort() {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return 0;
  // With port 0 the system chooses, and getsockname reads the choice back into this address.
  sockaddr_in address = LoopbackAddress(0);
  int size = sizeof address;
  std::uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(s);
  return port;
}

RawPeer::~RawPeer() {
  Close();
}

bool RawPeer::Connect(std::uint16_t port) {
  Close();
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return false;
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return false;
  }
  // INVALID_SOCKET has every bit set, the same value as kNoHandle, so a valid socket can't be
  // mistaken for the unconnected state.
  handle_ = static_cast<std::uintptr_t>(s);
  return true;
}

bool RawPeer::SendAll(const void* data, std::size_t length) {
  if (handle_ == kNoHandle) return false;
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // Winsock's send takes an int length, so one call is given at most 1 GiB; a 3 GiB buffer needs
    // at least three calls.
    const int piece = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    const int sent = send(static_cast<SOCKET>(handle_), bytes, piece, 0);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void RawPeer::Close() {
  if (handle_ != kNoHandle) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoHandle;
}

void RawPeer::Reset() {
  if (handle_ == kNoHandle) return;
  linger option{};
  // Set before Close, because closesocket reads the linger option to choose between a reset and an
  // orderly end.
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&option), sizeof option);
  Close();
}

std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // This figure is already in bytes, so it needs no page-size scaling.
  return counters.WorkingSetSize;
}

namespace {

// The system's handle table, as NtQuerySystemInformation(SystemExtendedHandleInformation) gives
// it; Wine answers this where GetProcessHandleCount reports 0.
struct HandleEntry {
  // The order and width of these fields must match the system's own layout, because the raw buffer
  // is read through this struct.
  void* object;
  ULONG_PTR process;
  ULONG_PTR handle;
  ULONG access;
  USHORT backTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
// The one-element array marks where the entries begin; count says how many really follow in the
// buffer, so this struct is only ever laid over a larger block.
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using QuerySystemFunction = LONG(WINAPI*)(int, void*, ULONG, ULONG*);

// Counts this process's entries in the system-wide table, and gives -1 if the function can't be
// found or six tries all fail.
long CountFromSystemTable() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return -1;
  const auto query = reinterpret_cast<QuerySystemFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr int kSystemExtendedHandleInformation = 64;
  // The buffer starts at 1 MiB and at least doubles after each failed try, so the sixth query has
  // 32 MiB or more.
  std::vector<unsigned char> buffer(1u << 20);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
      const ULONG_PTR self = GetCurrentProcessId();
      long count = 0;
      for (ULONG_PTR i = 0; i < table->count; ++i) {
        // The table covers all processes, so entries are matched by process id.
        if (table->entries[i].process == self) ++count;
      }
      return count;
    }
    // The table can grow between two queries, so 64 KiB is added to the size asked for. If 3 MiB
    // was needed, the next buffer is 3 MiB plus 64 KiB, not just the doubled 2 MiB.
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536u));
  }
  return -1;
}

}  // namespace

long OpenHandleCount() {
  DWORD count = 0;
  // A count of 0 is treated like a failed call and falls through to the table.
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    return static_cast<long>(count);
  }
  return CountFromSystemTable();
}

const char* HandleKind() {
  return "handles";
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this name and the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kvlink_soak
