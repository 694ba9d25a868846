// The plainest one-send-per-frame loop, to check the bench's raw-TCP floor against: one thread
// sends a fixed frame as fast as it can, another drains with blocking receives of up to 1 MiB.
// usage: kvlink_minimal_loop [FRAME_BYTES [SECONDS [NODELAY]]]   (default 23 2 0)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "loopback_stream.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const std::size_t frame = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 23;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const bool noDelay = argc > 3 && std::atoi(argv[3]) != 0;
  kvlink_tool::LoopbackStream writer;
  kvlink_tool::LoopbackStream reader;
  if (frame == 0 || !kvlink_tool::LoopbackStream::MakePair(&writer, &reader) ||
      !writer.SetNoDelay(noDelay)) {
    std::fprintf(stderr, "kvlink_minimal_loop: no loopback connection\n");
    return 1;
  }
  std::atomic<long long> received{0};
  Clock::time_point lastArrival = Clock::now();
  std::thread drain([&] {
    std::vector<unsigned char> buffer(1 << 20);
    long got;
    while ((got = reader.ReceiveWaiting(buffer.data(), buffer.size())) > 0) {
      received.fetch_add(got);
      lastArrival = Clock::now();
    }
  });
  std::vector<unsigned char> bytes(frame, 'x');
  long long sent = 0;
  Clock::time_point start = Clock::now();
  auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() - start < limit) {
    for (int i = 0; i < 64; ++i, ++sent) {
      if (!writer.SendAll(bytes.data(), bytes.size())) return 1;
    }
  }
  writer.Close();
  drain.join();
  double elapsed = std::chrono::duration<double>(lastArrival - start).count();
  bool whole = received.load() == sent * static_cast<long long>(frame);
  std::printf("%zu-byte frames, TCP_NODELAY %s: %.0f frames/s%s\n", frame, noDelay ? "on" : "off",
              sent / elapsed, whole ? "" : " (bytes missing)");
  return whole ? 0 : 1;
}
