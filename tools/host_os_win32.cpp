// Win32 side of the tool's OS calls.
#include "host_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kvlink_tool {
namespace {

// Supplies the tool's system services on Windows: console interrupts, loopback TCP, CPU and memory
// figures, a machine description, stream modes and process exit. The socket code starts Windows
// Sockets on first use through BoundLoopbackSocket, which serves both the port search and
// MakePair. Memory figures depend on whether the process runs under Wine, which is found out once
// and remembered. An interrupt only sets the flag below, so long-running code has to poll
// InterruptRequested.
std::atomic<bool> interrupted{false};

// Runs on a thread the system creates, so the flag it shares with the rest of the tool is atomic.
// TRUE marks the event as handled, which keeps Ctrl-C from ending the process at once.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    interrupted.store(true);
    return TRUE;
  }
  return FALSE;
}

// Windows Sockets stay started for the life of the process.
bool StartNetwork() {
  // A local static is initialized once even when threads race here, and a failed start is
  // remembered as well.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Wine's ntdll exports its version; Windows' does not.
FARPROC WineVersionFunction() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
}

bool RunsUnderWine() {
  static const bool wine = WineVersionFunction() != nullptr;
  return wine;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port travels in network byte order: 5000 (0x1388) is stored as the bytes 13 88.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// On success the caller owns the socket and must close it; on failure *port is left unwritten.
SOCKET BoundLoopbackSocket(std::uint16_t* port) {
  if (!StartNetwork()) return INVALID_SOCKET;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = LoopbackAddress(0);
  int size = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname then overwrites the same address
  // with the port it chose.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return s;
}

}  // namespace

// Returns 0 on failure. Nothing reserves the port once the socket is closed, so a later bind to it
// can still fail.
std::uint16_t FindFreeLoopbackPort() {
  std::uint16_t port = 0;
  SOCKET s = BoundLoopbackSocket(&port);
  if (s == INVALID_SOCKET) return 0;
  closesocket(s);
  return port;
}

LoopbackStream::~LoopbackStream() {
  Close();
}

void LoopbackStream::Close() {
  if (handle_ != kNoHandle) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoHandle;
}

// send may take fewer bytes than offered, so the loop advances by what was accepted. After false,
// part of the data may already have gone out.
bool LoopbackStream::SendAll(const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // send takes an int length, so larger buffers go in pieces of at most 1 GiB.
    int chunk = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    int sent = send(static_cast<SOCKET>(handle_), bytes, chunk, 0);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Returns -1 for a timeout as well as for an error, and 0 when the peer has closed its side. A
// negative timeout waits without limit.
long LoopbackStream::ReceiveSome(void* buffer, std::size_t capacity, int timeout_ms) {
  WSAPOLLFD entry{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
  int ready = WSAPoll(&entry, 1, timeout_ms);
  if (ready <= 0) return -1;
  int chunk = capacity > 0x40000000u ? 0x40000000 : static_cast<int>(capacity);
  int received = recv(static_cast<SOCKET>(handle_), static_cast<char*>(buffer), chunk, 0);
  return received < 0 ? -1 : static_cast<long>(received);
}

bool LoopbackStream::SetNoDelay(bool on) {
  BOOL value = on ? TRUE : FALSE;
  return setsockopt(static_cast<SOCKET>(handle_), IPPROTO_TCP, TCP_NODELAY,
                    reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool LoopbackStream::SetReceiveTimeout(int timeout_ms) {
  // Under Wine 8.0 a blocking recv with SO_RCVTIMEO set stalled the bench's floor for good (with
  // the library's engines polling in other threads), so the limit is kept for a poll instead.
  receive_timeout_ms_ = timeout_ms;
  return valid();
}

long LoopbackStream::ReceiveWaiting(void* buffer, std::size_t capacity) {
  return ReceiveSome(buffer, capacity, receive_timeout_ms_);
}

// Connects two sockets on one thread: the listen backlog completes the connect before accept is
// called.
bool LoopbackStream::MakePair(LoopbackStream* writer, LoopbackStream* reader) {
  std::uint16_t port = 0;
  SOCKET listener = BoundLoopbackSocket(&port);
  if (listener == INVALID_SOCKET) return false;
  bool ok = listen(listener, 1) == 0;
  SOCKET client =
      ok ? WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)
         : INVALID_SOCKET;
  sockaddr_in address = LoopbackAddress(port);
  ok = client != INVALID_SOCKET &&
       connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Skipped when connecting failed, because accept would then block with no client on its way.
  SOCKET accepted = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  closesocket(listener);
  if (accepted == INVALID_SOCKET) {
    if (client != INVALID_SOCKET) closesocket(client);
    return false;
  }
  // Each frame goes out at once, as a messaging engine would send it.
  BOOL one = TRUE;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Reached only with both ends open, so a failed call leaves the arguments' old connections
  // alone.
  writer->Close();
  reader->Close();
  writer->handle_ = static_cast<std::uintptr_t>(client);
  reader->handle_ = static_cast<std::uintptr_t>(accepted);
  return true;
}

// Adds up the time of all threads, so two threads busy for one second count as about two.
double ProcessCpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& time) {
    // Widened before the shift, since the high half counts units of 2^32 ticks: high 1, low 0 is
    // 4294967296 ticks, about 429.5 seconds.
    return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

namespace {

// The committed private pages of this process, region by region.
long long CommittedPrivateBytes() {
  unsigned long long total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* address = nullptr;
  // VirtualQuery returns 0 beyond the last user address, which ends the walk.
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    // Stops if the next address does not advance, so a wrap at the top of the address space cannot
    // loop.
    if (next <= address) break;
    address = next;
  }
  return static_cast<long long>(total);
}

}  // namespace

long long ProcessHeldMemory() {
  // Wine reports no commit charge in the counters (PrivateUsage stays 0).
  if (RunsUnderWine()) return CommittedPrivateBytes();
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The size tells the call that it was given the extended structure, the one that has
  // PrivateUsage.
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
    return 0;
  }
  return static_cast<long long>(counters.PrivateUsage);
}

const char* HeldMemoryMeasure() {
  return "committed private bytes";
}

long long ProcessMappedMemory() {
  return CommittedPrivateBytes();
}

long long AvailableMemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the length is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  // Committed memory needs both room in the commit limit and pages behind it.
  unsigned long long room =
      status.ullAvailPhys < status.ullAvailPageFile ? status.ullAvailPhys : status.ullAvailPageFile;
  return static_cast<long long>(room);
}

const char* BuildName() {
  return "windows";
}

std::string MachineDescription() {
  std::string text = std::to_string(std::thread::hardware_concurrency()) + " cores";
  char model[256] = {};
  // In bytes, in and out. A name that does not fit makes the call fail, and the model is then left
  // out of the text.
  DWORD size = sizeof model;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   "ProcessorNameString", RRF_RT_REG_SZ, nullptr, model, &size) == ERROR_SUCCESS) {
    text += ", " + std::string(model);
  }
  text += ", Windows";
  using VersionFunction = const char*(__cdecl*)();
  if (FARPROC wine_version = WineVersionFunction()) {
    text += " under Wine " +
            std::string(reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(wine_version))());
  }
  return text;
}

void InstallInterruptHandler() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool InterruptRequested() {
  return interrupted.load();
}

// Text mode would write "\n" as "\r\n" and take a 0x1A byte as the end of input, which corrupts
// binary payloads.
void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

void ExitNow(int code) {
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
  // written here first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace kvlink_tool
