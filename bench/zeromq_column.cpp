// The ZeroMQ column of kvlink bench: PUSH to PULL over tcp://127.0.0.1, one message per frame.
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

#include "column.h"
#include "platform/socket.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;
namespace {

class ZeroMqColumn : public BenchColumn {
 public:
  ZeroMqColumn() = default;
  ~ZeroMqColumn() override = default;  // the context stays: the process ends soon after
  ZeroMqColumn(const ZeroMqColumn&) = delete;
  ZeroMqColumn& operator=(const ZeroMqColumn&) = delete;

  const char* name() const override { return "zeromq"; }

  std::string Setup() override {
    context_ = zmq_ctx_new();
    if (context_ == nullptr) return "zmq_ctx_new failed";
    push_ = zmq_socket(context_, ZMQ_PUSH);
    pull_ = zmq_socket(context_, ZMQ_PULL);
    if (push_ == nullptr || pull_ == nullptr) return "zmq_socket failed";
    std::uint16_t port = FindFreeLoopbackPort();
    if (port == 0) return "no free loopback port";
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    int timeoutMs = 50;
    zmq_setsockopt(pull_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    if (zmq_bind(pull_, endpoint.c_str()) != 0) return "zmq_bind " + endpoint + " failed";
    if (zmq_connect(push_, endpoint.c_str()) != 0) return "zmq_connect " + endpoint + " failed";
    return "";
  }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    receiver_ = std::thread([this, arrivals, size] { Receive(arrivals, size); });
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return zmq_send(push_, payload, size, 0) == static_cast<int>(size);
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
      int got = zmq_recv(pull_, buffer.data(), buffer.size(), 0);
      if (got >= 0) arrivals->Record(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  void* context_ = nullptr;
  void* push_ = nullptr;
  void* pull_ = nullptr;
  std::thread receiver_;
};

}  // namespace

std::unique_ptr<BenchColumn> MakeZeroMqColumn() {
  return std::make_unique<ZeroMqColumn>();
}

}  // namespace kvlink_tool
