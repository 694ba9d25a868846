// The library's own columns of kvlink bench: typed frames (SendTyped to Read) and plain frames
// (Send to the socket server's handler).
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "column.h"
#include "placement.h"
#include "platform/socket.h"
#include "kvlink.h"
#include "typed_pair.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;
namespace {

// ZeroMQ's default high-water mark: the typed server queues whatever comes, so its sender
// is held back as a PUSH socket would be.
constexpr long long kTypedMaxAhead = 1000;
constexpr long long kTypedMaxBytesAhead = 64LL << 20;
// Across a link, ZeroMQ's mark leaves out what TCP holds in flight, which a long link makes far
// more than 1000 frames: the typed sender may run as far ahead as the link holds, within the
// byte bound.
constexpr long long kTypedMaxAheadAcross = 1000000;

// The typed column: one server and one client for the whole run; Reset between cells.
class TypedColumn : public BenchColumn {
 public:
  const char* name() const override { return "typed"; }
  std::size_t MaxSize() const override { return KVLINK_MAX_PAYLOAD; }

  std::string Setup() override { return pair_.Connect(true); }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    (void)size;
    pair_.server->Reset();
    receiver_ = std::thread([this, arrivals] { Receive(arrivals); });
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return pair_.client->SendTyped(0, payload, static_cast<int32_t>(size)) == S_OK;
  }

  long long MaxAhead(std::size_t size) const override {
    const long long frames = CurrentPlacement().across() ? kTypedMaxAheadAcross : kTypedMaxAhead;
    return std::max(2LL, std::min(frames, kTypedMaxBytesAhead / static_cast<long long>(size)));
  }

  void EndCell(bool stuck) override {
    if (!receiver_.joinable()) return;
    // The receiver waits in Read for the frame after the last one counted: one frame more, not
    // recorded, ends that wait. A Read that waits for a lost frame never returns; that thread
    // is left to the process, as is one whose last frame cannot be sent.
    const unsigned char last[8] = {};
    if (stuck || pair_.client->SendTyped(0, last, sizeof last) != S_OK) {
      receiver_.detach();
    } else {
      receiver_.join();
    }
  }

  void Shutdown() override { pair_.Shutdown(); }

 private:
  void Receive(Arrivals* arrivals) {
    std::vector<unsigned char> buffer(KVLINK_MAX_PAYLOAD);
    // Each Read is made before its frame is sent, as a host waiting for frames does, so the
    // latency half measures a frame that a Read waits for; the frame EndCell sends ends it.
    for (int32_t number = 0;; ++number) {
      int32_t length = 0;
      if (pair_.server->Read(0, number, buffer.data(), &length) != S_OK) length = -1;
      if (!arrivals->WaitUntilSent(number)) break;
      arrivals->Record(buffer.data(), length < 0 ? 0 : static_cast<std::size_t>(length));
    }
  }

  TypedPair pair_;
  std::thread receiver_;
};

class ArrivalHandler : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (arrivals_ != nullptr) {
      arrivals_->Record(static_cast<const unsigned char*>(payload),
                        static_cast<std::size_t>(length));
    }
    return 0;
  }
  // Once Attach returns, no call is still recording into the cell it replaced.
  void Attach(Arrivals* arrivals) {
    std::lock_guard<std::mutex> hold(lock_);
    arrivals_ = arrivals;
  }

 private:
  std::mutex lock_;
  Arrivals* arrivals_ = nullptr;
};

// The plain column: one server whose handler feeds the cell under way, and one client.
class PlainColumn : public BenchColumn {
 public:
  const char* name() const override { return "plain"; }

  std::string Setup() override {
    server_ = CreateSocketServer();
    client_ = CreateSocketClient();
    std::uint16_t port = FindFreeLoopbackPort();
    if (server_ == nullptr || client_ == nullptr || port == 0) return "no objects or no port";
    const std::string error = OnReceiverSide([&]() -> std::string {
      if (server_->Start(nullptr, port, Handler()) == S_OK) return "";
      return "plain Start failed on port " + std::to_string(port);
    });
    if (!error.empty()) return error;
    const std::string address = CurrentPlacement().address;
    return OnSenderSide([&]() -> std::string {
      if (client_->Open(address.c_str(), port) == S_OK && client_->Connect() == S_OK) return "";
      return "socket client could not connect to " + address + ":" + std::to_string(port);
    });
  }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    (void)size;
    Handler()->Attach(arrivals);
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return client_->Send(payload, static_cast<int32_t>(size)) == S_OK;
  }

  void EndCell(bool stuck) override {
    (void)stuck;
    Handler()->Attach(nullptr);
  }

  void Shutdown() override {
    if (client_ != nullptr) {
      client_->Disconnect();
      client_->Close();
    }
    if (server_ != nullptr) server_->Stop();
  }

 private:
  // The server's worker may call the handler until the process ends.
  static ArrivalHandler* Handler() {
    static ArrivalHandler* handler = new ArrivalHandler();
    return handler;
  }

  IKvSocketServer* server_ = nullptr;
  IKvSocketClient* client_ = nullptr;
};

}  // namespace

std::unique_ptr<BenchColumn> MakeTypedColumn() {
  return std::make_unique<TypedColumn>();
}

std::unique_ptr<BenchColumn> MakePlainColumn() {
  return std::make_unique<PlainColumn>();
}

}  // namespace kvlink_tool
