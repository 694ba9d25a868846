// The sender's side of a bench round: the throughput half, then the latency half.
#include "round.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvlink_tool {
namespace {

// Bounds beside the time limit, so no loop depends on the clock alone.
constexpr long long kMaxThroughputFrames = 20000000;
constexpr long long kMaxLatencySamples = 20000;
// One latency sample per period at most: send, wait for the arrival, pause, repeat. A host's
// paced sender (3,000 frames/s) keeps its reader inside a stream the way 1 ms gaps do not.
constexpr std::chrono::microseconds kLatencyPeriod{333};
constexpr std::chrono::milliseconds kStallLimit{10000};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
  return samples[rank == 0 ? 0 : rank - 1];
}

}  // namespace

RoundFigures RunRound(BenchColumn* column, std::size_t size, double seconds, long long senders,
                      bool* stuck) {
  RoundFigures figures;
  Arrivals arrivals;
  arrivals.Begin(size, senders);
  const std::vector<unsigned char> pattern = [size] {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<unsigned char>('a' + i % 26);
    return bytes;
  }();
  auto stamp = [size](std::vector<unsigned char>* payload, long long index) {
    if (size >= 8) std::memcpy(payload->data(), &index, 8);
  };
  const long long maxAhead = column->MaxAhead(size);
  auto phase =
      std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(seconds / 2));

  column->StartCell(&arrivals, size);
  std::atomic<bool> ok{true};
  std::mutex errorLock;
  auto fail = [&](const char* why) {
    std::lock_guard<std::mutex> hold(errorLock);
    if (ok.exchange(false)) figures.error = why;
  };
  BenchClock::time_point start = BenchClock::now();
  BenchClock::time_point phaseEnd = start + phase;
  // Small frames look at the clock every 16th frame only; its read costs as much as a send.
  const long long clockMask = size < 1024 ? 15 : 0;
  // Each sender sends its share from its own copy of the payload, numbered in its own order.
  std::vector<long long> sequences(static_cast<std::size_t>(senders), 0);
  auto sendShare = [&](long long sender) {
    std::vector<unsigned char> payload = pattern;
    long long& sequence = sequences[static_cast<std::size_t>(sender)];
    const long long share = kMaxThroughputFrames / senders;
    while (ok && sequence < share &&
           ((sequence & clockMask) != 0 || BenchClock::now() < phaseEnd)) {
      if (maxAhead > 0 && arrivals.sent() - arrivals.count() >= maxAhead &&
          !arrivals.WaitForCount(arrivals.sent() - maxAhead + 1, kStallLimit)) {
        fail("frames stopped arriving");
        break;
      }
      stamp(&payload, arrivals.IndexOf(sender, sequence));
      arrivals.NoteSent();
      ++sequence;
      if (!column->Send(payload.data(), size)) {
        fail("send failed");
        break;
      }
    }
  };
  if (senders == 1) {
    sendShare(0);
  } else {
    std::vector<std::thread> threads;
    for (long long sender = 0; sender < senders; ++sender)
      threads.emplace_back(sendShare, sender);
    for (std::thread& thread : threads)
      thread.join();
  }
  long long sent = arrivals.sent();
  if (ok && !arrivals.WaitForCount(sent, kStallLimit)) fail("frames stopped arriving");
  if (ok) {
    double elapsed = std::chrono::duration<double>(arrivals.lastArrival() - start).count();
    figures.frames = sent;
    figures.framesPerSecond = elapsed > 0 ? sent / elapsed : 0;
    figures.megabytesPerSecond = figures.framesPerSecond * size / 1e6;
  }

  // The latency half goes on from sender 0's numbers.
  std::vector<unsigned char> payload = pattern;
  long long& sequence = sequences[0];
  std::vector<double> latencies;
  if (ok) column->StartLatency();
  BenchClock::time_point latencyStart = BenchClock::now();
  BenchClock::time_point nextSend = latencyStart;
  while (ok && static_cast<long long>(latencies.size()) < kMaxLatencySamples &&
         (latencies.empty() || BenchClock::now() - latencyStart < phase)) {
    // A busy wait, as a paced host's sender does: a sleep's wake-up lands late by a timer slack
    // of its own, and the receiver sees gaps no host's stream has.
    while (BenchClock::now() < nextSend) {
    }
    stamp(&payload, arrivals.IndexOf(0, sequence++));
    BenchClock::time_point sentAt = BenchClock::now();
    arrivals.NoteSent();
    ++sent;
    if (!column->Send(payload.data(), size)) {
      fail("send failed");
      break;
    }
    if (!arrivals.SpinForCount(sent, kStallLimit)) {
      fail("frames stopped arriving");
      break;
    }
    // The receiver stamped the arrival; this thread's own wake-up is not in the figure.
    latencies.push_back(
        std::chrono::duration<double, std::micro>(arrivals.lastArrival() - sentAt).count());
    nextSend = sentAt + kLatencyPeriod;
  }
  arrivals.Stop();
  *stuck = !ok && arrivals.count() < arrivals.sent();
  column->EndCell(*stuck);
  figures.latencySamples = static_cast<long long>(latencies.size());
  figures.latencyP50Us = Percentile(latencies, 0.50);
  figures.latencyP99Us = Percentile(latencies, 0.99);
  long long errors = arrivals.errors();
  if (ok && errors > 0) {
    figures.error = std::to_string(errors) + " frames arrived damaged or out of order";
  }
  if (!figures.error.empty()) {
    figures.error += " (" + std::to_string(arrivals.count()) + " of " +
                     std::to_string(arrivals.sent()) + " arrived)";
  }
  figures.ran = figures.error.empty();
  return figures;
}

}  // namespace kvlink_tool
