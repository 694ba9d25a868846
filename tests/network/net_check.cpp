// One end of the network checks (tests/network/run.sh): a server that checks every frame it
// gets, or a client that sends numbered frames and says which ones the library accepted.
//
//   kvlink_net_check serve typed|plain PORT SECONDS
//       prints "frames N" once the end marker came (N frames before it, each intact and in
//       order from the first); exits 1 on a damaged or misplaced frame or after SECONDS.
//   kvlink_net_check send typed|plain ADDRESS PORT MODE [COUNT] [SIZE]
//       stream COUNT   frames of mixed sizes, each must be accepted, then the marker
//       big SIZE       one frame of SIZE bytes, then the marker; prints its time
//       cut COUNT      frames, "ready" and a line awaited from stdin (the link is cut then);
//                      1 MiB frames until one fails ("failed S" with its seconds), "ready"
//                      and another line (the link is back); then Connect and the marker
//       hold           one frame, "ready", then waits for a line from stdin and ends
//   Every line the client prints is flushed; "ok K" gives the frames accepted.
//
// A frame's payload: its index (8 bytes, little-endian), its length (4 bytes), then bytes
// derived from both. Typed frames alternate between the channels by index. The marker has the
// index 2^64 - 1 and goes to both channels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvlink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMarker = ~std::uint64_t{0};
constexpr std::size_t kHead = 12;
constexpr std::int32_t kCutFrame = 1 << 20;
constexpr int kCutFramesMax = 64;

bool typedProtocol = false;

std::uint8_t PatternByte(std::uint64_t index, std::size_t offset) {
  return static_cast<std::uint8_t>(index * 131u + offset * 7u + (offset >> 8));
}

void Fill(std::vector<std::uint8_t>* frame, std::uint64_t index, std::size_t size) {
  frame->resize(size);
  for (std::size_t i = 0; i < 8; ++i)
    (*frame)[i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i)
    (*frame)[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  for (std::size_t i = kHead; i < size; ++i)
    (*frame)[i] = PatternByte(index, i);
}

// Mostly small frames, one in 97 of 64 KiB and more, so segments of both kinds are lost.
std::size_t StreamSize(std::uint64_t index) {
  if (index % 97 == 50) return 65536 + index % 1000;
  return 16 + (index * 7) % 200;
}

// Index of a well-formed payload, or nothing when it is damaged.
bool Decode(const void* data, std::int32_t length, std::uint64_t* index) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (length < static_cast<std::int32_t>(kHead)) return false;
  std::uint64_t value = 0;
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < 8; ++i)
    value |= std::uint64_t{bytes[i]} << (8 * i);
  for (std::size_t i = 0; i < 4; ++i)
    size |= std::uint32_t{bytes[8 + i]} << (8 * i);
  if (size != static_cast<std::uint32_t>(length)) return false;
  for (std::size_t i = kHead; i < size; ++i)
    if (bytes[i] != PatternByte(value, i)) return false;
  *index = value;
  return true;
}

// The frames of one channel (plain: the one stream) as they come: each must be the next.
class Checker {
 public:
  Checker(std::uint64_t first, std::uint64_t step) : next_(first), step_(step) {}
  // False when the frame is damaged or not the next; sets *ended at the marker.
  bool Take(const void* data, std::int32_t length, bool* ended) {
    std::uint64_t index = 0;
    if (!Decode(data, length, &index)) {
      std::fprintf(stderr, "damaged frame of %d bytes after %llu frames\n", length,
                   static_cast<unsigned long long>(count_));
      return false;
    }
    if (index == kMarker) {
      *ended = true;
      return true;
    }
    if (index != next_) {
      std::fprintf(stderr, "frame %llu where %llu was due\n",
                   static_cast<unsigned long long>(index), static_cast<unsigned long long>(next_));
      return false;
    }
    next_ += step_;
    ++count_;
    return true;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t next_;
  std::uint64_t step_;
  std::uint64_t count_ = 0;
};

class PlainReceiver : public MessageHandler {
 public:
  std::int32_t KVLINK_CALL OnMessage(std::int32_t length, const void* payload) override {
    std::lock_guard<std::mutex> hold(lock_);
    bool ended = false;
    if (!checker_.Take(payload, length, &ended)) failed_ = true;
    if (ended || failed_) {
      done_ = true;
      changed_.notify_all();
    }
    return 0;
  }
  // True when the marker came after intact frames.
  bool Wait(std::uint64_t* count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return done_; });
    *count = checker_.count();
    return !failed_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  Checker checker_{0, 1};  // guarded by lock_
  bool failed_ = false;    // guarded by lock_
  bool done_ = false;      // guarded by lock_
};

int Serve(std::uint16_t port, double seconds) {
  // Read waits without a limit: the run's limit ends the process.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "no end marker within %.0f s\n", seconds);
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
  std::uint64_t count = 0;
  if (typedProtocol) {
    IKvQVPIPEServer* server = CreateQVPIPEServer();
    if (server == nullptr || server->Start(port) != S_OK) {
      std::fprintf(stderr, "cannot listen on port %u\n", port);
      return 1;
    }
    std::atomic<bool> good{true};
    std::atomic<std::uint64_t> total{0};
    auto readChannel = [&](std::int32_t channel) {
      std::vector<std::uint8_t> buffer(KVLINK_MAX_PAYLOAD);
      Checker checker(static_cast<std::uint64_t>(channel), 2);
      for (std::int32_t sequence = 0;; ++sequence) {
        std::int32_t length = 0;
        if (server->Read(channel, sequence, buffer.data(), &length) != S_OK) {
          std::fprintf(stderr, "Read(%d, %d) failed\n", channel, sequence);
          good = false;
          return;
        }
        bool ended = false;
        if (!checker.Take(buffer.data(), length, &ended)) {
          good = false;
          return;
        }
        if (ended) break;
      }
      total += checker.count();
    };
    std::thread second(readChannel, 1);
    readChannel(0);
    second.join();
    if (!good) return 1;
    count = total;
  } else {
    IKvSocketServer* server = CreateSocketServer();
    static PlainReceiver receiver;
    if (server == nullptr || server->Start(nullptr, port, &receiver) != S_OK) {
      std::fprintf(stderr, "cannot listen on port %u\n", port);
      return 1;
    }
    if (!receiver.Wait(&count)) return 1;
  }
  std::printf("frames %llu\n", static_cast<unsigned long long>(count));
  std::fflush(stdout);
  return 0;
}

// The two clients behind one face.
class Sender {
 public:
  Sender() {
    if (typedProtocol)
      typed_ = CreateQVPIPEClient();
    else
      plain_ = CreateSocketClient();
  }
  bool Open(const char* address, std::uint16_t port) {
    return typedProtocol ? typed_->Open(address, port) == S_OK
                         : plain_->Open(address, port) == S_OK;
  }
  bool Connect() { return typedProtocol ? typed_->Connect() == S_OK : plain_->Connect() == S_OK; }
  bool Send(std::uint64_t index, const std::vector<std::uint8_t>& frame) {
    auto length = static_cast<std::int32_t>(frame.size());
    if (typedProtocol)
      return typed_->SendTyped(static_cast<std::uint8_t>(index % 2), frame.data(), length) == S_OK;
    return plain_->Send(frame.data(), length) == S_OK;
  }
  // The marker, on both channels for typed frames.
  bool End() {
    std::vector<std::uint8_t> frame;
    Fill(&frame, kMarker, 16);
    if (!typedProtocol) return plain_->Send(frame.data(), 16) == S_OK;
    return typed_->SendTyped(0, frame.data(), 16) == S_OK &&
           typed_->SendTyped(1, frame.data(), 16) == S_OK;
  }

 private:
  IKvQVPIPEClient* typed_ = nullptr;
  IKvSocketClient* plain_ = nullptr;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void AwaitLine() {
  std::string line;
  std::getline(std::cin, line);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int SendFrames(const char* address, std::uint16_t port, const std::string& mode, long long count,
               long long size) {
  Sender sender;
  if (!sender.Open(address, port) || !sender.Connect()) {
    std::fprintf(stderr, "cannot connect to %s:%u\n", address, port);
    return 1;
  }
  std::vector<std::uint8_t> frame;
  std::uint64_t accepted = 0;
  if (mode == "stream" || mode == "cut" || mode == "hold") {
    if (mode == "hold") count = 1;
    for (long long i = 0; i < count; ++i) {
      Fill(&frame, static_cast<std::uint64_t>(i), StreamSize(static_cast<std::uint64_t>(i)));
      if (!sender.Send(static_cast<std::uint64_t>(i), frame)) {
        std::fprintf(stderr, "frame %lld of %lld failed\n", i, count);
        Say("ok " + std::to_string(accepted));
        return 1;
      }
      ++accepted;
    }
  }
  if (mode == "hold") {
    Say("ok " + std::to_string(accepted));
    Say("ready");
    AwaitLine();
    return 0;
  }
  if (mode == "cut") {
    Say("ok " + std::to_string(accepted));
    Say("ready");
    AwaitLine();
    int sent = 0;
    bool failed = false;
    for (; sent < kCutFramesMax && !failed; ++sent) {
      auto index = static_cast<std::uint64_t>(count + sent);
      Fill(&frame, index, kCutFrame);
      auto start = Clock::now();
      if (!sender.Send(index, frame)) {
        failed = true;
        char text[64];
        std::snprintf(text, sizeof text, "failed %.2f", Since(start));
        Say(text);
      }
    }
    Say("ok " + std::to_string(accepted + static_cast<std::uint64_t>(sent - 1)));
    if (!failed) {
      std::fprintf(stderr, "%d frames of 1 MiB to a cut link all succeeded\n", kCutFramesMax);
      return 1;
    }
    Say("ready");
    AwaitLine();
    if (!sender.Connect()) {
      std::fprintf(stderr, "Connect failed after the link came back\n");
      return 1;
    }
  }
  if (mode == "big") {
    Fill(&frame, 0, static_cast<std::size_t>(size));
    auto start = Clock::now();
    bool ok = sender.Send(0, frame);
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2f", ok ? "sent" : "failed", Since(start));
    Say(text);
    if (!ok) return 1;
    accepted = 1;
    Say("ok 1");
  } else if (mode != "stream" && mode != "cut") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (mode == "stream") Say("ok " + std::to_string(accepted));
  if (!sender.End()) {
    std::fprintf(stderr, "the end marker failed\n");
    return 1;
  }
  Say("ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: kvlink_net_check serve typed|plain PORT SECONDS\n"
                 "       kvlink_net_check send typed|plain ADDRESS PORT MODE [COUNT] [SIZE]\n");
    return 2;
  };
  if (args.size() < 2 || (args[1] != "typed" && args[1] != "plain")) return usage();
  typedProtocol = args[1] == "typed";
  try {
    if (args[0] == "serve" && args.size() == 4)
      return Serve(static_cast<std::uint16_t>(std::stoi(args[2])), std::stod(args[3]));
    if (args[0] == "send" && args.size() >= 5) {
      long long number = args.size() > 5 ? std::stoll(args[5]) : 0;
      return SendFrames(args[2].c_str(), static_cast<std::uint16_t>(std::stoi(args[3])), args[4],
                        number, number);
    }
  } catch (const std::exception&) {
    return usage();
  }
  return usage();
}
