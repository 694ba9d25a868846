// The ZeroMQ column of kvlink bench: PUSH to PULL over tcp://127.0.0.1, one message per frame.
// libzmq is loaded at run time, so the tool runs, without the column, where it is missing.
#include <zmq.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "column.h"
#include "placement.h"
#include "platform/socket.h"
#include "shared_library.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;
namespace {

// The library of the ABI that zmq.h describes (Debian's libzmq5).
constexpr const char kZeroMqLibrary[] = "libzmq.so.5";

// The functions the column calls, typed from the header so a mismatch does not compile.
struct ZeroMqApi {
  decltype(&zmq_ctx_new) contextNew = nullptr;
  decltype(&zmq_socket) socket = nullptr;
  decltype(&zmq_setsockopt) setsockopt = nullptr;
  decltype(&zmq_bind) bind = nullptr;
  decltype(&zmq_connect) connect = nullptr;
  decltype(&zmq_send) send = nullptr;
  decltype(&zmq_recv) recv = nullptr;
};

template <typename Function>
bool LookUp(void* library, const char* symbol, Function* target, std::string* reason) {
  *target = reinterpret_cast<Function>(FindLibrarySymbol(library, symbol));
  if (*target == nullptr) *reason = std::string(kZeroMqLibrary) + " has no " + symbol;
  return *target != nullptr;
}

// Loads libzmq once; false with the reason when it or one of its functions is missing.
bool LoadZeroMq(ZeroMqApi* api, std::string* reason) {
  void* library = LoadSharedLibrary(kZeroMqLibrary, reason);
  return library != nullptr && LookUp(library, "zmq_ctx_new", &api->contextNew, reason) &&
         LookUp(library, "zmq_socket", &api->socket, reason) &&
         LookUp(library, "zmq_setsockopt", &api->setsockopt, reason) &&
         LookUp(library, "zmq_bind", &api->bind, reason) &&
         LookUp(library, "zmq_connect", &api->connect, reason) &&
         LookUp(library, "zmq_send", &api->send, reason) &&
         LookUp(library, "zmq_recv", &api->recv, reason);
}

class ZeroMqColumn : public BenchColumn {
 public:
  explicit ZeroMqColumn(const ZeroMqApi& api) : zmq_(api) {}
  ~ZeroMqColumn() override = default;  // the context stays: the process ends soon after
  ZeroMqColumn(const ZeroMqColumn&) = delete;
  ZeroMqColumn& operator=(const ZeroMqColumn&) = delete;

  const char* name() const override { return "zeromq"; }

  std::string Setup() override {
    // The context's I/O threads, which make the connecting socket, start with the first socket:
    // on the senders' side. The listener is made by zmq_bind's own thread.
    const std::string error = OnSenderSide([&]() -> std::string {
      context_ = zmq_.contextNew();
      if (context_ == nullptr) return "zmq_ctx_new failed";
      push_ = zmq_.socket(context_, ZMQ_PUSH);
      pull_ = zmq_.socket(context_, ZMQ_PULL);
      if (push_ == nullptr || pull_ == nullptr) return "zmq_socket failed";
      return "";
    });
    if (!error.empty()) return error;
    std::uint16_t port = FindFreeLoopbackPort();
    if (port == 0) return "no free loopback port";
    std::string endpoint = "tcp://" + CurrentPlacement().address + ":" + std::to_string(port);
    int timeoutMs = 50;
    zmq_.setsockopt(pull_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    const std::string bound = OnReceiverSide([&]() -> std::string {
      return zmq_.bind(pull_, endpoint.c_str()) == 0 ? "" : "zmq_bind " + endpoint + " failed";
    });
    if (!bound.empty()) return bound;
    return OnSenderSide([&]() -> std::string {
      return zmq_.connect(push_, endpoint.c_str()) == 0 ? ""
                                                        : "zmq_connect " + endpoint + " failed";
    });
  }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    receiver_ = std::thread([this, arrivals, size] { Receive(arrivals, size); });
  }

  void SetSenders(long long senders) override { shared_ = senders > 1; }

  bool Send(const unsigned char* payload, std::size_t size) override {
    if (!shared_) return zmq_.send(push_, payload, size, 0) == static_cast<int>(size);
    // A ZeroMQ socket takes one thread at a time: several senders share it under a lock.
    std::lock_guard<std::mutex> hold(sendLock_);
    return zmq_.send(push_, payload, size, 0) == static_cast<int>(size);
  }

  void EndCell(bool stuck) override {
    (void)stuck;  // the receiver polls with a time-out, so it always ends
    if (receiver_.joinable()) receiver_.join();
  }

 private:
  void Receive(Arrivals* arrivals, std::size_t size) {
    std::vector<unsigned char> buffer(size + 1);
    BenchClock::time_point giveUp = BenchClock::time_point::max();
    while (!(arrivals->stopping() && arrivals->count() >= arrivals->sent())) {
      // Once the cell ends, frames still missing get a few seconds, not forever.
      if (arrivals->stopping() && giveUp == BenchClock::time_point::max()) {
        giveUp = BenchClock::now() + std::chrono::seconds(5);
      }
      if (BenchClock::now() > giveUp) break;
      int got = zmq_.recv(pull_, buffer.data(), buffer.size(), 0);
      if (got >= 0) arrivals->Record(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  const ZeroMqApi zmq_;
  void* context_ = nullptr;
  void* push_ = nullptr;
  void* pull_ = nullptr;
  std::thread receiver_;
  bool shared_ = false;
  std::mutex sendLock_;
};

}  // namespace

std::unique_ptr<BenchColumn> MakeZeroMqColumn() {
  ZeroMqApi api;
  std::string reason;
  if (!LoadZeroMq(&api, &reason)) {
    std::fprintf(stderr, "bench: the zeromq column is left out: %s\n", reason.c_str());
    return nullptr;
  }
  return std::make_unique<ZeroMqColumn>(api);
}

}  // namespace kvlink_tool
