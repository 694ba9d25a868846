// POSIX side of the tool's OS calls.
#include "host_os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kvlink_tool {
namespace {

// Written by the signal handler and read by ordinary code; an atomic flag is one of the few things
// a handler may touch.
std::atomic<bool> interrupted{false};

void OnSignal(int) {
  interrupted.store(true);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. On
// success the caller owns the descriptor; on failure the result is -1 and *port is left unchanged.
int BoundLoopbackSocket(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The port is released again before returning, so it is reserved for nobody and the caller should
// bind it soon.
std::uint16_t FindFreeLoopbackPort() {
  std::uint16_t port = 0;
  int fd = BoundLoopbackSocket(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

LoopbackStream::~LoopbackStream() {
  Close();
}

void LoopbackStream::Close() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  // Resetting the handle makes a second Close, or the destructor after it, do nothing; otherwise
  // it could close a descriptor number that has since been reused.
  handle_ = kNoHandle;
}

bool LoopbackStream::SendAll(const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // The kernel may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a vanished peer an error here instead of a SIGPIPE that ends the process.
    ssize_t sent = send(static_cast<int>(handle_), bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

long LoopbackStream::ReceiveSome(void* buffer, std::size_t capacity, int timeout_ms) {
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  int ready = poll(&entry, 1, timeout_ms);
  // Covers both the timeout (0) and a poll error (-1), including a wait cut short by a signal. A
  // closed peer counts as readable, so that case reaches recv and returns 0.
  if (ready <= 0) return -1;
  ssize_t received = recv(static_cast<int>(handle_), buffer, capacity, 0);
  return received < 0 ? -1 : static_cast<long>(received);
}

bool LoopbackStream::SetNoDelay(bool on) {
  int value = on ? 1 : 0;
  return setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool LoopbackStream::SetReceiveTimeout(int timeout_ms) {
  timeval limit{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero means
  // no limit to the system, not an immediate return.
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

long LoopbackStream::ReceiveWaiting(void* buffer, std::size_t capacity) {
  ssize_t received = recv(static_cast<int>(handle_), buffer, capacity, 0);
  return received < 0 ? -1 : static_cast<long>(received);
}

// Each step runs only if the one before it worked. The two streams are changed only after the
// whole pair exists, so a failure leaves them as they were.
bool LoopbackStream::MakePair(LoopbackStream* writer, LoopbackStream* reader) {
  std::uint16_t port = 0;
  int listener = BoundLoopbackSocket(&port);
  if (listener < 0) return false;
  bool ok = listen(listener, 1) == 0;
  int client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  sockaddr_in address = LoopbackAddress(port);
  // One thread can do both ends, because the kernel completes the connection in the listener's
  // queue before accept is called.
  ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  int accepted = ok ? accept(listener, nullptr, nullptr) : -1;
  // The accepted connection has its own descriptor, so the listener can go whatever the outcome.
  close(listener);
  if (accepted < 0) {
    if (client >= 0) close(client);
    return false;
  }
  // Each frame goes out at once, as a messaging engine would send it.
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  writer->Close();
  reader->Close();
  writer->handle_ = static_cast<std::uintptr_t>(client);
  reader->handle_ = static_cast<std::uintptr_t>(accepted);
  return true;
}

namespace {

// Field `index` (0: size, 1: resident) of /proc/self/statm, in bytes; 0 if unreadable.
long long StatmBytes(int index) {
  std::ifstream statm("/proc/self/statm");
  long long pages[2] = {0, 0};
  if (!(statm >> pages[0] >> pages[1])) return 0;
  // The file counts in pages, so the page size converts to bytes; index must be 0 or 1.
  return pages[index] * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

// The value after "key:" in a "key: value" file such as /proc/meminfo; empty if absent.
std::string FileField(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Matches by prefix, and the first line that starts with the key wins.
    if (line.compare(0, key.size(), key) != 0) continue;
    // Skips separators and an opening quote, and the search from the end drops a closing one. This
    // lets one function read both "key: value" and KEY="value" files.
    std::size_t start = line.find_first_not_of(" \t:=\"", key.size());
    if (start == std::string::npos) return "";
    std::size_t end = line.find_last_not_of(" \t\"");
    return line.substr(start, end + 1 - start);
  }
  return "";
}

}  // namespace

double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Whole seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 s plus
  // 1300000 us, or 2.3.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long ProcessHeldMemory() {
  return StatmBytes(1);
}

const char* HeldMemoryMeasure() {
  return "resident bytes";
}

long long ProcessMappedMemory() {
  return StatmBytes(0);
}

long long AvailableMemory() {
  // "MemAvailable: 123456 kB"
  std::string available = FileField("/proc/meminfo", "MemAvailable");
  // atoll stops at the blank before "kB", so "123456 kB" becomes 123456 * 1024 = 126418944 bytes.
  if (!available.empty()) return std::atoll(available.c_str()) * 1024;
  // Falls back to the free pages, which leave out cache the kernel could reclaim, so this figure
  // is usually lower.
  return static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE);
}

const char* BuildName() {
  return "linux";
}

std::string MachineDescription() {
  std::string text = std::to_string(std::thread::hardware_concurrency()) + " cores";
  std::string model = FileField("/proc/cpuinfo", "model name");
  if (!model.empty()) text += ", " + model;
  std::string system = FileField("/etc/os-release", "PRETTY_NAME");
  utsname names{};
  if (uname(&names) == 0) {
    text += ", " + std::string(names.sysname) + " " + names.release;
  }
  if (!system.empty()) text += " (" + system + ")";
  return text;
}

void InstallInterruptHandler() {
  struct sigaction action {};
  // No SA_RESTART flag is set, so a blocking call such as poll can return early on Ctrl-C and let
  // its caller look at InterruptRequested.
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() {
  return interrupted.load();
}

// POSIX streams make no difference between text and binary, so there is nothing to switch.
void UseBinaryStandardStreams() {}

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no exit handlers or static destructors and need not flush the streams, hence the
  // two explicit flushes before it.
  std::_Exit(code);
}

}  // namespace kvlink_tool
