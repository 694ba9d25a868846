// The raw-TCP floor of kvlink bench: the plain frame's bytes, one send per frame, into a
// loopback socket that a reader thread drains with blocking receives of up to 1 MiB. Nothing
// else sits in either loop. Throughput runs with Nagle's algorithm on, which lets the stack
// coalesce small sends (2-4x the frames/s of TCP_NODELAY at 16 B-1 KiB here); latency runs
// with TCP_NODELAY, so that no frame waits for the previous one's acknowledgement.
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "column.h"
#include "placement.h"
#include "loopback_stream.h"

namespace kvlink_tool {
namespace {

// Magic, payload length, terminator: the plain frame's 7 bytes beside its payload.
constexpr std::size_t kPlainOverhead = 7;

class RawTcpColumn : public BenchColumn {
 public:
  const char* name() const override { return "raw_tcp"; }

  std::string Setup() override {
    const Placement& placement = CurrentPlacement();
    if (placement.across()) {
      const std::uint32_t address = kvlink::platform::ParseIPv4(placement.address.c_str());
      auto onSide = [](bool receiver) {
        return [receiver](const std::function<bool()>& step) {
          auto run = [&]() -> std::string { return step() ? "" : "failed"; };
          return (receiver ? OnReceiverSide(run) : OnSenderSide(run)).empty();
        };
      };
      if (!LoopbackStream::MakePairAcross(&writer_, &reader_, address, onSide(true),
                                          onSide(false))) {
        return "no TCP connection to " + placement.address;
      }
    } else if (!LoopbackStream::MakePair(&writer_, &reader_)) {
      return "no loopback TCP connection";
    }
    // The reader looks at the cell's end this often when no bytes come.
    if (!reader_.SetReceiveTimeout(50)) return "cannot set a receive time-out";
    return "";
  }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    frame_.assign(size + kPlainOverhead, 0);
    frame_[0] = 0x00;
    frame_[1] = 0x05;
    for (int i = 0; i < 4; ++i)
      frame_[2 + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    frame_.back() = 0x24;
    writer_.SetNoDelay(false);
    receiver_ = std::thread([this, arrivals] { Drain(arrivals); });
  }

  void StartLatency() override { writer_.SetNoDelay(true); }

  void SetSenders(long long senders) override { shared_ = senders > 1; }

  bool Send(const unsigned char* payload, std::size_t size) override {
    if (!shared_) return SendFrame(payload, size);
    // One socket and one frame buffer: several senders take turns, each frame whole.
    std::lock_guard<std::mutex> hold(sendLock_);
    return SendFrame(payload, size);
  }

  void EndCell(bool stuck) override {
    (void)stuck;  // the reader waits with a time-out, so it always ends
    if (receiver_.joinable()) receiver_.join();
  }

 private:
  bool SendFrame(const unsigned char* payload, std::size_t size) {
    std::memcpy(frame_.data() + 6, payload, size);
    return writer_.SendAll(frame_.data(), frame_.size());
  }

  void Drain(Arrivals* arrivals) {
    std::vector<unsigned char> buffer(1 << 20);
    const std::size_t frameSize = frame_.size();
    std::size_t partial = 0;  // bytes of the frame under way
    BenchClock::time_point giveUp = BenchClock::time_point::max();
    while (!(arrivals->stopping() && arrivals->count() >= arrivals->sent())) {
      if (arrivals->stopping() && giveUp == BenchClock::time_point::max()) {
        giveUp = BenchClock::now() + std::chrono::seconds(5);
      }
      if (BenchClock::now() > giveUp) break;
      long got = reader_.ReceiveWaiting(buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) continue;
      partial += static_cast<std::size_t>(got);
      if (partial >= frameSize) {
        arrivals->RecordUnchecked(static_cast<long long>(partial / frameSize));
        partial %= frameSize;
      }
    }
  }

  LoopbackStream writer_;
  LoopbackStream reader_;
  std::vector<unsigned char> frame_;
  std::thread receiver_;
  bool shared_ = false;
  std::mutex sendLock_;
};

}  // namespace

std::unique_ptr<BenchColumn> MakeRawTcpColumn() {
  return std::make_unique<RawTcpColumn>();
}

}  // namespace kvlink_tool
