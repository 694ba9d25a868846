// Soak: typed and plain frames of random sizes through the exported objects for a given time.
// The sending peer goes away every few seconds (an orderly close between frames, the client's
// Connect again with frames still in flight, or a reset in the middle of a frame) and comes
// back; the readers check every byte and every number.
//
// Every payload of 16 bytes or more starts with a header (tag, index in its stream, number it
// must be filed under, length) followed by bytes derived from the index; shorter payloads are
// those bytes alone. A frame that matches no whole frame sent is counted against the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "kvlink.h"
#include "loopback_stream.h"
#include "common/frame_common.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "testing/ports.h"
#include "testing/wire.h"

namespace {

namespace platform = kvlink::platform;
using Clock = std::chrono::steady_clock;
// A blocking loopback connection that writes exact bytes and can reset itself.
using RawPeer = kvlink_tool::LoopbackStream;
using kvlink::wire::WritePlainAround;
using kvlink::wire::WriteTypedAround;

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kHeader = 16;
constexpr std::uint32_t kTagWhole = 0x57484f4cu;  // a frame the readers must get back
constexpr std::uint32_t kTagHalf = 0x48414c46u;   // the frame a reset cuts short
constexpr std::uint32_t kTagOver = 0x4f564552u;   // a typed payload too large to be filed
constexpr std::uint32_t kTagEnd = 0x454e4421u;    // wakes a typed reader at the end
constexpr std::int32_t kTypedMax = KVLINK_MAX_PAYLOAD;
constexpr std::int32_t kServerBuffer = kvlink::kLargestFrame;
constexpr std::int32_t kPlainMax =
    kServerBuffer -
    static_cast<std::int32_t>(kvlink::wire::kPlainHeaderSize + sizeof kvlink::wire::kTerminator);
constexpr std::size_t kTypedFixed = kvlink::wire::kTypedHeaderSize;  // in front of a payload
constexpr std::size_t kPlainFixed = kvlink::wire::kPlainHeaderSize;
constexpr std::size_t kRing = 1u << 16;     // sizes of the frames that readers may still get
constexpr std::uint64_t kTypedWindow = 48;  // frames ahead of the reader; keeps the pool small
constexpr std::uint64_t kPlainWindow = 512;
// How a frame went out, shown with a gap of lost frames.
constexpr std::uint8_t kNoteRaw = 1;            // by a raw peer, not the library's client
constexpr std::uint8_t kNoteAfterOversize = 2;  // right behind a typed frame too large to file
constexpr std::uint8_t kNoteFirstOfPeer = 4;    // the first frame of its peer
int catchUpSeconds = 10;  // how long a reader may take to catch up before the run goes on
bool resetsEnabled = true;
bool oversizeEnabled = true;
// Typed readers stop reading now and then, so that the server meets its bound while peers
// change; the pauses stay well inside a send's 10 s time-out.
bool readerPauses = false;
constexpr int kLeastPauseMs = 300;
constexpr int kMostPauseMs = 2500;
constexpr int kLeastReadingMs = 1000;
constexpr int kMostReadingMs = 5000;
// With pauses and a bound, one typed round in three makes both readers pause, sends more than
// the bound holds and ends while the server cannot take bytes: the next peer comes during the
// stall. The sender may then run this many frames ahead of a reader.
std::uint64_t typedBoundBytes = 0;  // from --typed-bound; 0: none given
constexpr std::uint64_t kStalledWindow = 1u << 15;
std::atomic<std::int64_t> readersPausedUntil{0};  // steady-clock ticks

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t SeedOf(int stream, std::uint64_t index) {
  return Mix((static_cast<std::uint64_t>(stream) << 48) ^ index) << 8;
}

// Byte i of a pattern is byte i % 8 of Mix(seed + i / 8); writes bytes [from, to) of it to
// out[0] onwards.
void WritePattern(unsigned char* out, std::size_t from, std::size_t to, std::uint64_t seed) {
  std::size_t i = from;
  while (i < to) {
    const std::uint64_t word = Mix(seed + i / 8);
    if (i % 8 == 0 && to - i >= 8) {
      unsigned char bytes[8];
      for (int k = 0; k < 8; ++k)
        bytes[k] = static_cast<unsigned char>(word >> (8 * k));
      std::memcpy(out + (i - from), bytes, 8);
      i += 8;
      continue;
    }
    out[i - from] = static_cast<unsigned char>(word >> (8 * (i % 8)));
    ++i;
  }
}

// Fills out[from, to) with the pattern.
void FillPattern(unsigned char* out, std::size_t from, std::size_t to, std::uint64_t seed) {
  WritePattern(out + from, from, to, seed);
}

bool MatchesPattern(const unsigned char* in, std::size_t from, std::size_t to, std::uint64_t seed) {
  unsigned char expected[4096];
  for (std::size_t at = from; at < to; at += sizeof expected) {
    const std::size_t end = std::min(to, at + sizeof expected);
    WritePattern(expected, at, end, seed);
    if (std::memcmp(in + at, expected, end - at) != 0) return false;
  }
  return true;
}

void PutU32(unsigned char* out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k)
    out[k] = static_cast<unsigned char>(value >> (8 * k));
}

std::uint32_t GetU32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int k = 3; k >= 0; --k)
    value = (value << 8) | in[k];
  return value;
}

void FillPayload(unsigned char* out, std::size_t length, int stream, std::uint64_t index,
                 std::uint64_t number, std::uint32_t tag) {
  const std::uint64_t seed = SeedOf(stream, index);
  if (length < kHeader) {
    FillPattern(out, 0, length, seed);
    return;
  }
  PutU32(out, tag);
  PutU32(out + 4, static_cast<std::uint32_t>(index));
  PutU32(out + 8, static_cast<std::uint32_t>(number));
  PutU32(out + 12, static_cast<std::uint32_t>(length));
  FillPattern(out, kHeader, length, seed);
}

// Mostly small, some large, now and then the very edges.
std::int32_t RandomSize(std::mt19937_64& random, std::int32_t largest) {
  const auto between = [&random](std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random);
  };
  const int roll = between(0, 999);
  if (roll < 20) {
    const std::int32_t edges[] = {0, 1, 15, 16, largest - 1, largest};
    return edges[between(0, 5)];
  }
  if (roll < 600) return between(0, 256);
  if (roll < 900) return between(257, 16384);
  if (roll < 985) return between(16385, 262144);
  if (roll < 997) return between(262145, std::min(largest, kTypedMax));
  return between(std::min(largest, kTypedMax), largest);
}

// One stream of frames: a typed channel, or the plain frames.
struct Stream {
  Stream(int streamId, const char* streamName, std::uint64_t streamWindow)
      : id(streamId),
        name(streamName),
        window(streamWindow),
        sizes(kRing),
        numbers(kRing),
        notes(kRing) {}

  const int id;
  const char* const name;
  const std::uint64_t window;

  std::mutex mutex;
  std::condition_variable changed;
  // Sender: whole frames handed to a peer, in index order; the ring holds their sizes and the
  // numbers they must be filed under.
  std::uint64_t sent = 0;
  std::uint64_t sentSinceReset = 0;
  std::uint64_t failedSends = 0;
  std::vector<std::int32_t> sizes;
  std::vector<std::uint64_t> numbers;
  std::vector<std::uint8_t> notes;  // kNote bits: how each frame went out
  // Reader: every index below `accounted` was read back or skipped over.
  std::uint64_t accounted = 0;
  std::uint64_t intact = 0;
  std::uint64_t bytes = 0;
  std::uint64_t misnumbered = 0;
  std::uint64_t halfProducts = 0;
  std::uint64_t oversizeFiled = 0;
  std::uint64_t strangers = 0;  // frames that no peer sent whole, beyond half-frame products
  int gapsShown = 0;
  // Typed reader: the next number it reads, whether it is inside Read, and how many frames it
  // read since the last Reset that were no whole frame sent (each took a number too).
  std::uint64_t readNext = 0;
  std::uint64_t extraSinceReset = 0;
  bool inRead = false;
  bool stop = false;
  bool ended = false;
};

// Set by a mid-frame reset until the following round has been read: a stranger frame met in
// that time is the half frame's doing.
struct Lane {
  std::atomic<bool> halfPending{false};
  // How the latest peer went: 0 none yet, 1 orderly, 2 reset, 3 the client connected again.
  std::atomic<int> lastDrop{0};
  std::atomic<std::uint64_t> rounds{0};
  std::atomic<std::uint64_t> orderlyDrops{0};
  std::atomic<std::uint64_t> resetDrops{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> slowCatchUps{0};
};

// Checks one frame that a reader got; returns true for the end marker. `number` is the number
// a typed frame was read under, or -1 for plain frames.
bool Check(Stream& stream, Lane& lane, const unsigned char* payload, std::int32_t length,
           std::int64_t number) {
  std::uint64_t from = 0;
  std::uint64_t sent = 0;
  {
    std::lock_guard<std::mutex> hold(stream.mutex);
    from = stream.accounted;
    sent = stream.sent;
  }
  const auto sizeOf = [&stream](std::uint64_t index) {
    std::lock_guard<std::mutex> hold(stream.mutex);
    return stream.sizes[index % kRing];
  };
  const std::uint64_t oldest = sent > kRing ? sent - kRing : 0;
  std::uint64_t found = ~std::uint64_t{0};
  bool half = false;
  bool over = false;
  if (length >= 0 && static_cast<std::size_t>(length) >= kHeader) {
    const std::uint32_t tag = GetU32(payload);
    const std::uint32_t low = GetU32(payload + 4);
    const std::uint32_t declared = GetU32(payload + 12);
    if (tag == kTagEnd && length == static_cast<std::int32_t>(kHeader)) return true;
    half = tag == kTagHalf;
    over = tag == kTagOver;
    if (tag == kTagWhole && declared == static_cast<std::uint32_t>(length)) {
      // The index's low 32 bits, nearest at or after `from`.
      std::uint64_t index = (from & ~std::uint64_t{0xffffffffu}) | low;
      if (index < from) index += std::uint64_t{1} << 32;
      if (index < sent && index >= oldest && sizeOf(index) == length &&
          MatchesPattern(payload, kHeader, static_cast<std::size_t>(length),
                         SeedOf(stream.id, index))) {
        found = index;
      }
    }
  } else if (length >= 0) {
    // Too short for a header: it is one of the next few frames, or none.
    for (std::uint64_t index = std::max(from, oldest); index < sent && index < from + 64; ++index) {
      if (sizeOf(index) == length &&
          MatchesPattern(payload, 0, static_cast<std::size_t>(length), SeedOf(stream.id, index))) {
        found = index;
        break;
      }
    }
  }

  std::lock_guard<std::mutex> hold(stream.mutex);
  if (found != ~std::uint64_t{0} && found > from && stream.gapsShown < 5) {
    // Frames skipped over: lost. The first few gaps are described for whoever looks into them.
    stream.gapsShown += 1;
    std::fprintf(stderr, "soak: %s: frames %llu to %llu lost, before frame %llu;", stream.name,
                 static_cast<unsigned long long>(from), static_cast<unsigned long long>(found - 1),
                 static_cast<unsigned long long>(found));
    for (std::uint64_t i = from; i <= found && i < from + 8; ++i) {
      const std::uint8_t note = stream.notes[i % kRing];
      std::fprintf(stderr, " [%llu: %d bytes%s%s%s]", static_cast<unsigned long long>(i),
                   stream.sizes[i % kRing], note & kNoteRaw ? ", raw peer" : ", client",
                   note & kNoteAfterOversize ? ", after an oversize frame" : "",
                   note & kNoteFirstOfPeer ? ", first of its peer" : "");
    }
    static const char* const kDrops[] = {"no peer before", "an orderly close", "a mid-frame reset",
                                         "the client's Connect again"};
    std::fprintf(stderr, "; the peer before left with %s\n", kDrops[lane.lastDrop.load()]);
  }
  if (found != ~std::uint64_t{0}) {
    stream.intact += 1;
    stream.bytes += static_cast<std::uint64_t>(length);
    stream.accounted = found + 1;
    if (number >= 0 && static_cast<std::uint64_t>(number) != stream.numbers[found % kRing]) {
      stream.misnumbered += 1;
    }
  } else if (over) {
    stream.oversizeFiled += 1;
  } else if (half || lane.halfPending.load()) {
    stream.halfProducts += 1;
  } else {
    stream.strangers += 1;
  }
  if (found == ~std::uint64_t{0}) stream.extraSinceReset += 1;
  stream.changed.notify_all();
  return false;
}

struct Totals {
  std::uint64_t sent = 0, failed = 0, intact = 0, bytes = 0, misnumbered = 0, half = 0, over = 0,
                strangers = 0;
};

Totals Sum(std::initializer_list<Stream*> streams) {
  Totals t;
  for (Stream* s : streams) {
    std::lock_guard<std::mutex> hold(s->mutex);
    t.sent += s->sent;
    t.failed += s->failedSends;
    t.intact += s->intact;
    t.bytes += s->bytes;
    t.misnumbered += s->misnumbered;
    t.half += s->halfProducts;
    t.over += s->oversizeFiled;
    t.strangers += s->strangers;
  }
  return t;
}

// Waits until every whole frame sent on these streams has been read back or skipped over.
bool WaitCaughtUp(std::initializer_list<Stream*> streams, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (Stream* s : streams) {
    std::unique_lock<std::mutex> hold(s->mutex);
    if (!s->changed.wait_until(hold, deadline, [s] { return s->accounted >= s->sent; })) {
      return false;
    }
  }
  return true;
}

// Holds back the sender while the reader is a window behind; false when it stays behind.
bool WaitWindow(Stream& s) {
  std::unique_lock<std::mutex> hold(s.mutex);
  return s.changed.wait_for(hold, std::chrono::seconds(catchUpSeconds),
                            [&s] { return s.sent - s.accounted < s.window; });
}

// Publishes the next whole frame before it goes out, so that a reader already knows it.
std::uint64_t Publish(Stream& s, std::int32_t length, std::uint64_t* number, std::uint8_t note) {
  std::lock_guard<std::mutex> hold(s.mutex);
  const std::uint64_t index = s.sent;
  *number = s.sentSinceReset;
  s.sizes[index % kRing] = length;
  s.notes[index % kRing] = note;
  s.numbers[index % kRing] = s.sentSinceReset;
  s.sent += 1;
  s.sentSinceReset += 1;
  s.changed.notify_all();
  return index;
}

// Publishes a whole frame of `length` bytes and writes its payload; the note of the peer's
// later frames says only how they went out.
void PublishWhole(Stream& s, unsigned char* payload, std::int32_t length, bool viaClient,
                  std::uint8_t* note) {
  std::uint64_t number = 0;
  const std::uint64_t index = Publish(s, length, &number, *note);
  *note = viaClient ? 0 : kNoteRaw;
  FillPayload(payload, static_cast<std::size_t>(length), s.id, index, number, kTagWhole);
}

void CountFailedSend(Stream& s) {
  std::lock_guard<std::mutex> hold(s.mutex);
  s.failedSends += 1;
}

// kReconnect: the client's round ends in its next Connect, which closes the connection in order
// with frames still in flight, and nothing waits for the readers in between.
enum class Drop { kOrderlyClient, kReconnect, kOrderlyRaw, kReset };

// After a kReconnect the next round is the same client's again.
Drop PickDrop(std::mt19937_64& random, bool clientOnly) {
  const int most = clientOnly ? 49 : resetsEnabled ? 99 : 64;
  const int roll = std::uniform_int_distribution<int>(0, most)(random);
  if (roll < 30) return Drop::kOrderlyClient;
  if (roll < 50) return Drop::kReconnect;
  if (roll < 65) return Drop::kOrderlyRaw;
  return Drop::kReset;
}

Clock::duration RoundLength(std::mt19937_64& random) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 4000)(random));
}

bool ConnectRaw(RawPeer& peer, std::uint16_t port, Lane& lane) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (peer.Connect(port)) return true;
    lane.connectFailures.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Brings up the round's peer: the library's client through connectClient (undoClient after a
// failed try), or a raw peer.
bool ConnectPeer(bool viaClient, const std::function<bool()>& connectClient,
                 const std::function<void()>& undoClient, RawPeer& raw, std::uint16_t port,
                 Lane& lane) {
  if (!viaClient) return ConnectRaw(raw, port, lane);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (connectClient()) return true;
    undoClient();
    lane.connectFailures.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Sends the first part of a whole frame already in `wire`, cut at random, and resets.
void ResetMidFrame(RawPeer& raw, const unsigned char* wire, std::size_t whole, Lane& lane,
                   std::mt19937_64& random) {
  const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, whole - 1)(random);
  lane.halfPending.store(true);
  raw.SendAll(wire, cut);
  raw.Reset();
  lane.lastDrop.store(2);
  lane.resetDrops.fetch_add(1);
}

// How a round's peer comes and goes, and when the round ends.
struct Round {
  Drop drop = Drop::kOrderlyClient;
  bool followsReconnect = false;  // the client's connection of the round before is still open
  bool viaClient = false;
  Clock::time_point end;
  std::uint8_t note = 0;  // kNote bits for the round's first frame
};

// Picks how the round's peer leaves and brings it up; false, said on stderr, when it cannot.
bool StartRound(const char* laneName, std::mt19937_64& random, Clock::time_point runEnd,
                const std::function<bool()>& connectClient, const std::function<void()>& undoClient,
                RawPeer& raw, std::uint16_t port, Lane& lane, Round* round) {
  const bool clientOnly = round->drop == Drop::kReconnect && round->viaClient;
  round->followsReconnect = clientOnly;
  round->drop = PickDrop(random, clientOnly);
  round->viaClient = round->drop == Drop::kOrderlyClient || round->drop == Drop::kReconnect;
  if (!ConnectPeer(round->viaClient, connectClient, undoClient, raw, port, lane)) {
    std::fprintf(stderr, "soak: %s peer cannot connect to port %u\n", laneName, port);
    return false;
  }
  if (clientOnly) {
    lane.lastDrop.store(3);
    lane.reconnects.fetch_add(1);
  }
  round->end = std::min(runEnd, Clock::now() + RoundLength(random));
  round->note = static_cast<std::uint8_t>((round->viaClient ? 0 : kNoteRaw) | kNoteFirstOfPeer);
  return true;
}

// Waits for the readers to catch up, counting a wait that runs out.
void CatchUp(Lane& lane, std::initializer_list<Stream*> streams) {
  if (!WaitCaughtUp(streams, catchUpSeconds)) lane.slowCatchUps.fetch_add(1);
}

// Counts an orderly close and waits until everything the peer sent whole is read back.
void EndOrderly(Lane& lane, std::initializer_list<Stream*> streams) {
  lane.lastDrop.store(1);
  lane.orderlyDrops.fetch_add(1);
  CatchUp(lane, streams);
  // A reset two rounds back had its chance to leave a frame behind.
  lane.halfPending.store(false);
}

// ---- typed frames: one server, a client object and raw peers taking turns ----

bool StallRounds() {
  return readerPauses && typedBoundBytes > 0 && typedBoundBytes <= (std::uint64_t{256} << 20);
}

struct TypedLane {
  Lane lane;
  Stream channels[2] = {
      Stream(0, "typed channel 0", StallRounds() ? kStalledWindow : kTypedWindow),
      Stream(1, "typed channel 1", StallRounds() ? kStalledWindow : kTypedWindow)};
  IKvQVPIPEServer* server = nullptr;
  IKvQVPIPEClient* client = nullptr;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> resets{0};
  std::atomic<std::uint64_t> resetsSkipped{0};
  std::atomic<std::uint64_t> oversizeSent{0};
  std::atomic<std::uint64_t> readerPauses{0};
  std::atomic<std::uint64_t> readerPausedMs{0};
  std::atomic<std::uint64_t> stalledRounds{0};
};

void TypedReader(TypedLane& typed, int channel, std::uint64_t seed) {
  Stream& s = typed.channels[channel];
  std::vector<unsigned char> destination(static_cast<std::size_t>(kTypedMax));
  std::mt19937_64 random(seed);
  const auto between = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto pauseAt = Clock::now() + std::chrono::milliseconds(between(kLeastReadingMs, kMostReadingMs));
  for (;;) {
    const Clock::time_point asked{Clock::duration(readersPausedUntil.load())};
    if (readerPauses && Clock::now() < asked) {
      const auto pauseMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(asked - Clock::now()).count();
      std::this_thread::sleep_until(asked);
      typed.readerPauses.fetch_add(1);
      typed.readerPausedMs.fetch_add(static_cast<std::uint64_t>(pauseMs));
    }
    if (readerPauses && Clock::now() >= pauseAt) {
      const int pauseMs = between(kLeastPauseMs, kMostPauseMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      typed.readerPauses.fetch_add(1);
      typed.readerPausedMs.fetch_add(static_cast<std::uint64_t>(pauseMs));
      pauseAt = Clock::now() + std::chrono::milliseconds(between(kLeastReadingMs, kMostReadingMs));
    }
    std::uint64_t number = 0;
    {
      std::unique_lock<std::mutex> hold(s.mutex);
      s.changed.wait(hold,
                     [&s] { return s.sentSinceReset + s.extraSinceReset > s.readNext || s.stop; });
      if (s.stop && s.sentSinceReset + s.extraSinceReset <= s.readNext) {
        s.ended = true;
        s.changed.notify_all();
        return;
      }
      number = s.readNext;
      s.inRead = true;
    }
    std::int32_t length = -1;
    typed.server->Read(channel, static_cast<std::int32_t>(number), destination.data(), &length);
    const bool end =
        Check(s, typed.lane, destination.data(), length, static_cast<std::int64_t>(number));
    std::lock_guard<std::mutex> hold(s.mutex);
    s.inRead = false;
    s.readNext = number + 1;
    if (end) s.ended = true;
    s.changed.notify_all();
    if (end) return;
  }
}

// Starts both numberings again, when both readers wait with nothing left to read.
void TryReset(TypedLane& typed) {
  std::unique_lock<std::mutex> hold0(typed.channels[0].mutex);
  std::unique_lock<std::mutex> hold1(typed.channels[1].mutex);
  for (Stream& s : typed.channels) {
    if (s.inRead || s.readNext != s.sentSinceReset + s.extraSinceReset || s.accounted != s.sent) {
      typed.resetsSkipped.fetch_add(1);
      return;
    }
  }
  typed.server->Reset();
  for (Stream& s : typed.channels) {
    s.sentSinceReset = 0;
    s.extraSinceReset = 0;
    s.readNext = 0;
  }
  typed.resets.fetch_add(1);
}

void TypedSender(TypedLane& typed, Clock::time_point end, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> wire(kTypedFixed + 2 * static_cast<std::size_t>(kTypedMax) + 1);
  RawPeer raw;
  Round round;
  while (Clock::now() < end) {
    if (!StartRound(
            "typed", random, end, [&] { return typed.client->Connect() == S_OK; }, [] {}, raw,
            typed.port, typed.lane, &round)) {
      return;
    }
    const bool viaClient = round.viaClient;
    bool broken = false;
    std::uint8_t note = round.note;
    // A round never ends on an oversize frame: reading back a whole frame behind it is what
    // shows the server consumed it before the next peer comes.
    bool lastWasOversize = false;
    const bool stalled = StallRounds() && std::uniform_int_distribution<int>(0, 2)(random) == 0;
    std::uint64_t budget = 0;
    if (stalled) {
      const int pauseMs = std::uniform_int_distribution<int>(1500, 2500)(random);
      readersPausedUntil =
          (Clock::now() + std::chrono::milliseconds(pauseMs)).time_since_epoch().count();
      budget = typedBoundBytes +
               std::uniform_int_distribution<std::uint64_t>(256 << 10, 2 << 20)(random);
      typed.stalledRounds.fetch_add(1);
    }
    const auto more = [&] { return stalled ? budget > 0 : Clock::now() < round.end; };
    while (!broken && (more() || lastWasOversize)) {
      const int type = std::uniform_int_distribution<int>(0, 1)(random);
      Stream& s = typed.channels[type];
      if (!WaitWindow(s)) typed.lane.slowCatchUps.fetch_add(1);
      unsigned char* payload = wire.data() + kTypedFixed;
      const bool oversize = oversizeEnabled && !viaClient && !lastWasOversize &&
                            std::uniform_int_distribution<int>(0, 199)(random) == 0;
      lastWasOversize = oversize;
      std::int32_t length = 0;
      if (oversize) {
        // Consumed by the server and never filed; it takes no index.
        length = std::uniform_int_distribution<std::int32_t>(kTypedMax + 1, 2 * kTypedMax)(random);
        FillPayload(payload, static_cast<std::size_t>(length), s.id, 0, 0, kTagOver);
        typed.oversizeSent.fetch_add(1);
        note = static_cast<std::uint8_t>(note | kNoteAfterOversize);
      } else {
        length = RandomSize(random, kTypedMax);
        PublishWhole(s, payload, length, viaClient, &note);
      }
      bool ok = false;
      if (viaClient) {
        ok = typed.client->SendTyped(static_cast<std::uint8_t>(type), payload, length) == S_OK;
      } else {
        ok = raw.SendAll(wire.data(), WriteTypedAround(wire.data(), static_cast<std::uint8_t>(type),
                                                       static_cast<std::uint32_t>(length)));
      }
      if (!ok) {
        if (!oversize) CountFailedSend(s);
        broken = true;
      }
      const std::uint64_t took = kTypedFixed + static_cast<std::uint64_t>(length) + 1;
      budget = budget > took ? budget - took : 0;
    }

    // The peer goes away; whatever it sent whole is read back before the next one comes.
    if (round.drop == Drop::kReset) {
      CatchUp(typed.lane, {&typed.channels[0], &typed.channels[1]});
      const int type = std::uniform_int_distribution<int>(0, 1)(random);
      const std::int32_t length =
          std::max<std::int32_t>(static_cast<std::int32_t>(kHeader), RandomSize(random, kTypedMax));
      unsigned char* payload = wire.data() + kTypedFixed;
      FillPayload(payload, static_cast<std::size_t>(length), type, 0, 0, kTagHalf);
      ResetMidFrame(raw, wire.data(),
                    WriteTypedAround(wire.data(), static_cast<std::uint8_t>(type),
                                     static_cast<std::uint32_t>(length)),
                    typed.lane, random);
    } else if (round.drop == Drop::kReconnect && Clock::now() < end) {
      // The next round's Connect ends this connection, frames still in flight.
    } else {
      round.drop = Drop::kOrderlyClient;  // the run's last round ends in order
      if (viaClient) {
        typed.client->Disconnect();
      } else {
        raw.Close();
      }
      EndOrderly(typed.lane, {&typed.channels[0], &typed.channels[1]});
    }
    typed.lane.rounds.fetch_add(1);
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) TryReset(typed);
  }
}

// Wakes typed readers that wait inside Read for a number that will not come: after lost frames
// a reader may wait several numbers beyond the last one filed, so end markers go until it wakes.
bool EndTypedReaders(TypedLane& typed) {
  for (Stream& s : typed.channels) {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.stop = true;
    s.changed.notify_all();
  }
  bool connected = false;
  bool all = true;
  for (int channel = 0; channel < 2; ++channel) {
    Stream& s = typed.channels[channel];
    const auto deadline = Clock::now() + std::chrono::seconds(catchUpSeconds);
    std::unique_lock<std::mutex> hold(s.mutex);
    while (!s.changed.wait_for(hold, std::chrono::milliseconds(20), [&s] { return s.ended; })) {
      if (Clock::now() >= deadline) {
        std::fprintf(stderr, "soak: the %s reader is stuck in Read at number %llu\n", s.name,
                     static_cast<unsigned long long>(s.readNext));
        all = false;
        break;
      }
      hold.unlock();
      if (!connected) connected = typed.client->Connect() == S_OK;
      unsigned char marker[kHeader] = {};
      PutU32(marker, kTagEnd);
      for (int k = 0; k < 16; ++k) {
        typed.client->SendTyped(static_cast<std::uint8_t>(channel), marker, kHeader);
      }
      hold.lock();
    }
  }
  if (connected) typed.client->Disconnect();
  return all;
}

// ---- plain frames: one server with a checking handler, a client object and raw peers ----

struct PlainLane;

class CheckingHandler : public MessageHandler {
 public:
  explicit CheckingHandler(PlainLane* lane) : lane_(lane) {}
  std::int32_t KVLINK_CALL OnMessage(std::int32_t length, const void* payload) override;

 private:
  PlainLane* lane_;
};

struct PlainLane {
  Lane lane;
  Stream stream{2, "plain", kPlainWindow};
  CheckingHandler handler{this};
  IKvSocketServer* server = nullptr;
  IKvSocketClient* client = nullptr;
  std::uint16_t port = 0;
};

std::int32_t KVLINK_CALL CheckingHandler::OnMessage(std::int32_t length, const void* payload) {
  Check(lane_->stream, lane_->lane, static_cast<const unsigned char*>(payload), length, -1);
  return 0;
}

void PlainSender(PlainLane& plain, Clock::time_point end, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> wire(kPlainFixed + static_cast<std::size_t>(kPlainMax) + 1);
  RawPeer raw;
  Stream& s = plain.stream;
  Round round;
  while (Clock::now() < end) {
    const auto connectClient = [&] {
      return plain.client->Open(kLoopback, plain.port) == S_OK && plain.client->Connect() == S_OK;
    };
    if (!StartRound(
            "plain", random, end, connectClient, [&] { plain.client->Close(); }, raw, plain.port,
            plain.lane, &round)) {
      return;
    }
    const bool viaClient = round.viaClient;
    bool broken = false;
    std::uint8_t note = round.note;
    while (!broken && Clock::now() < round.end) {
      if (!WaitWindow(s)) plain.lane.slowCatchUps.fetch_add(1);
      unsigned char* payload = wire.data() + kPlainFixed;
      const std::int32_t length = RandomSize(random, kPlainMax);
      PublishWhole(s, payload, length, viaClient, &note);
      bool ok = false;
      if (viaClient) {
        ok = plain.client->Send(payload, length) == S_OK;
      } else {
        ok = raw.SendAll(wire.data(),
                         WritePlainAround(wire.data(), static_cast<std::uint32_t>(length)));
      }
      if (!ok) {
        CountFailedSend(s);
        broken = true;
      }
    }

    if (round.drop == Drop::kReset) {
      CatchUp(plain.lane, {&s});
      const std::int32_t length =
          std::max<std::int32_t>(static_cast<std::int32_t>(kHeader), RandomSize(random, kPlainMax));
      unsigned char* payload = wire.data() + kPlainFixed;
      FillPayload(payload, static_cast<std::size_t>(length), s.id, 0, 0, kTagHalf);
      ResetMidFrame(raw, wire.data(),
                    WritePlainAround(wire.data(), static_cast<std::uint32_t>(length)), plain.lane,
                    random);
    } else if (round.drop == Drop::kReconnect && Clock::now() < end) {
      // The next round's Open and Connect end this connection, frames still in flight.
    } else {
      round.drop = Drop::kOrderlyClient;  // the run's last round ends in order
      if (viaClient) {
        plain.client->Disconnect();
        plain.client->Close();
      } else {
        raw.Close();
      }
      EndOrderly(plain.lane, {&s});
    }
    plain.lane.rounds.fetch_add(1);
  }
}

// ---- the run ----

struct Options {
  int seconds = 60;
  std::uint64_t seed = 0;
  bool seeded = false;
  std::string typedBound;  // empty: the environment's, or the library's default
};

const char kSoakUsage[] =
    "usage: kvlink_soak [--seconds N] [--seed S] [--no-resets] [--no-oversize]\n"
    "                   [--typed-bound BYTES] [--reader-pauses]\n"
    "  --seconds N          how long to run, 1-86400 (default 60)\n"
    "  --seed S             repeat a run's choices (default: a random seed, printed)\n"
    "  --no-resets          no mid-frame resets\n"
    "  --no-oversize        no typed frames too large to be filed\n"
    "  --typed-bound BYTES  the typed server's memory bound, as KVLINK_TYPED_SERVER_MAX_BYTES\n"
    "                       takes it (e.g. 16M)\n"
    "  --reader-pauses      typed readers stop for 0.3-2.5 s every 1-5 s; with --typed-bound,\n"
    "                       one typed round in three ends past the bound, the readers paused\n";

// Through the tool's parser; true for --help. Throws kvlink_tool::UsageError.
bool ParseSoakOptions(int argc, char** argv, Options* options) {
  using kvlink_tool::ParseCount;
  bool noResets = false;
  bool noOversize = false;
  const std::vector<kvlink_tool::OptionSpec> table = {
      {"--seconds", true,
       [&](const std::string& value) {
         options->seconds = static_cast<int>(ParseCount(value, 1, 86400, "seconds"));
       }},
      {"--seed", true,
       [&](const std::string& value) {
         options->seed = static_cast<std::uint64_t>(
             ParseCount(value, 0, std::numeric_limits<long long>::max(), "seed"));
         options->seeded = true;
       }},
      kvlink_tool::Flag("--no-resets", &noResets),
      kvlink_tool::Flag("--no-oversize", &noOversize),
      {"--typed-bound", true,
       [&](const std::string& value) {
         if (value.empty() || value.find_first_not_of("0123456789KMG") != std::string::npos)
           throw kvlink_tool::UsageError("bad typed bound '" + value + "': expected e.g. 16M");
         options->typedBound = value;
         std::uint64_t bytes = 0;
         std::size_t at = 0;
         for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
           bytes = bytes * 10 + static_cast<std::uint64_t>(value[at] - '0');
         const std::string unit = value.substr(at);
         if (at == 0 || at < value.size() - 1 || bytes > (std::uint64_t{1} << 40))
           throw kvlink_tool::UsageError("bad typed bound '" + value + "': expected e.g. 16M");
         typedBoundBytes = bytes << (unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 0);
       }},
      kvlink_tool::Flag("--reader-pauses", &readerPauses),
  };
  kvlink_tool::ArgumentReader arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (kvlink_tool::ParseOptions(arguments, table, nullptr)) return true;
  resetsEnabled = !noResets;
  oversizeEnabled = !noOversize;
  return false;
}

double Mebibytes(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void PrintProgress(int elapsed, TypedLane& typed, PlainLane& plain) {
  const Totals t = Sum({&typed.channels[0], &typed.channels[1]});
  const Totals p = Sum({&plain.stream});
  std::printf(
      "soak: %4d s  typed %llu frames %.1f MiB  plain %llu frames %.1f MiB  rss %.1f MiB"
      "  %s %ld\n",
      elapsed, static_cast<unsigned long long>(t.intact), Mebibytes(t.bytes),
      static_cast<unsigned long long>(p.intact), Mebibytes(p.bytes),
      Mebibytes(platform::ResidentBytes()), platform::HandleKind(), platform::OpenHandleCount());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (ParseSoakOptions(argc, argv, &options)) {
      std::fputs(kSoakUsage, stdout);
      return 0;
    }
  } catch (const kvlink_tool::UsageError& error) {
    std::fprintf(stderr, "kvlink_soak: error: %s\n%s", error.what(), kSoakUsage);
    return 2;
  }
  if (!options.seeded) options.seed = std::random_device{}();
  if (platform::RunningUnderWine()) catchUpSeconds = 60;
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);

  TypedLane typed;
  PlainLane plain;
  typed.server = CreateQVPIPEServer();
  typed.client = CreateQVPIPEClient();
  plain.server = CreateSocketServer();
  plain.client = CreateSocketClient();
  if (typed.server == nullptr || typed.client == nullptr || plain.server == nullptr ||
      plain.client == nullptr) {
    std::fprintf(stderr, "soak: a factory returned null\n");
    return 1;
  }
  if (!options.typedBound.empty() &&
      !platform::SetEnvironmentText("KVLINK_TYPED_SERVER_MAX_BYTES", options.typedBound.c_str())) {
    std::fprintf(stderr, "soak: cannot set the typed bound\n");
    return 1;
  }
  typed.port = kvlink::testing_support::StartOnTestPort([&typed](std::uint16_t port) {
    if (typed.server->Start(port) == S_OK) return true;
    typed.server->Stop();
    return false;
  });
  plain.port = kvlink::testing_support::StartOnTestPort([&plain](std::uint16_t port) {
    if (plain.server->Start(nullptr, port, &plain.handler) == S_OK) return true;
    plain.server->Stop();
    return false;
  });
  if (typed.port == 0 || plain.port == 0 || typed.client->Open(kLoopback, typed.port) != S_OK) {
    std::fprintf(stderr, "soak: cannot start the servers on 127.0.0.1\n");
    return 1;
  }

  const std::uint64_t rssStart = platform::ResidentBytes();
  const long handlesStart = platform::OpenHandleCount();
  std::string bound;
  platform::GetEnvironmentText("KVLINK_TYPED_SERVER_MAX_BYTES", &bound);
  std::printf("soak: %d s, seed %llu, typed port %u, plain port %u, typed bound %s%s\n",
              options.seconds, static_cast<unsigned long long>(options.seed), typed.port,
              plain.port, bound.empty() ? "default" : bound.c_str(),
              readerPauses ? ", readers pause" : "");

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  std::thread readers[2] = {std::thread(TypedReader, std::ref(typed), 0, Mix(options.seed + 2)),
                            std::thread(TypedReader, std::ref(typed), 1, Mix(options.seed + 3))};
  std::thread typedSender(TypedSender, std::ref(typed), end, Mix(options.seed));
  std::thread plainSender(PlainSender, std::ref(plain), end, Mix(options.seed + 1));

  const int every = std::max(10, std::min(60, options.seconds / 10));
  std::uint64_t rssWarm = 0;
  for (int next = every; Clock::now() < end; next += every) {
    std::this_thread::sleep_until(std::min(end, start + std::chrono::seconds(next)));
    if (rssWarm == 0) rssWarm = platform::ResidentBytes();
    if (Clock::now() < end) PrintProgress(next, typed, plain);
  }
  typedSender.join();
  plainSender.join();
  const bool readersEnded = EndTypedReaders(typed);
  if (readersEnded) {
    for (std::thread& reader : readers)
      reader.join();
  } else {
    for (std::thread& reader : readers)
      reader.detach();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t rssEnd = platform::ResidentBytes();
  const long handlesEnd = platform::OpenHandleCount();

  const Totals t = Sum({&typed.channels[0], &typed.channels[1]});
  const Totals p = Sum({&plain.stream});
  const auto lost = [](const Totals& x) { return x.sent > x.intact ? x.sent - x.intact : 0; };
  const auto u = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf("soak: ran %.0f s (seed %llu)\n", elapsed, u(options.seed));
  std::printf(
      "  typed: %llu frames, %.1f MiB read back intact; %llu rounds (%llu orderly, %llu "
      "by Connect again, %llu reset mid-frame), %llu Reset calls (%llu skipped: readers busy), "
      "%llu oversize frames sent\n",
      u(t.intact), Mebibytes(t.bytes), u(typed.lane.rounds), u(typed.lane.orderlyDrops),
      u(typed.lane.reconnects), u(typed.lane.resetDrops), u(typed.resets), u(typed.resetsSkipped),
      u(typed.oversizeSent));
  std::printf(
      "  plain: %llu frames, %.1f MiB read back intact; %llu rounds (%llu orderly, %llu by "
      "Connect again, %llu reset mid-frame)\n",
      u(p.intact), Mebibytes(p.bytes), u(plain.lane.rounds), u(plain.lane.orderlyDrops),
      u(plain.lane.reconnects), u(plain.lane.resetDrops));
  std::printf("  frames lost (sent whole, never read back intact): typed %llu, plain %llu\n",
              u(lost(t)), u(lost(p)));
  std::printf("  half frames left by resets that produced a frame: typed %llu, plain %llu\n",
              u(t.half), u(p.half));
  std::printf(
      "  other frames no peer sent: typed %llu, plain %llu; oversize typed frames "
      "filed: %llu\n",
      u(t.strangers), u(p.strangers), u(t.over));
  std::printf("  typed frames filed under a wrong number: %llu\n", u(t.misnumbered));
  std::printf("  typed reader pauses: %llu, %.1f s in all; rounds ended past the bound: %llu\n",
              u(typed.readerPauses), static_cast<double>(typed.readerPausedMs) / 1000.0,
              u(typed.stalledRounds));
  std::printf(
      "  failed sends: typed %llu, plain %llu; connect retries: typed %llu, plain %llu;"
      " waits past %d s: typed %llu, plain %llu\n",
      u(t.failed), u(p.failed), u(typed.lane.connectFailures), u(plain.lane.connectFailures),
      catchUpSeconds, u(typed.lane.slowCatchUps), u(plain.lane.slowCatchUps));
  std::printf("  resident memory: %.1f MiB at start, %.1f MiB after %d s, %.1f MiB at end\n",
              Mebibytes(rssStart), Mebibytes(rssWarm), every, Mebibytes(rssEnd));
  std::printf("  open %s: %ld at start, %ld at end\n", platform::HandleKind(), handlesStart,
              handlesEnd);

  typed.client->Disconnect();
  plain.client->Close();
  typed.server->Stop();
  plain.server->Stop();

  const bool failed = lost(t) != 0 || lost(p) != 0 || t.half != 0 || p.half != 0 ||
                      t.strangers != 0 || p.strangers != 0 || t.over != 0 || t.misnumbered != 0 ||
                      t.failed != 0 || p.failed != 0 || !readersEnded || t.intact == 0 ||
                      p.intact == 0;
  std::printf("soak: %s\n", failed ? "FAILED" : "passed");
  std::fflush(stdout);
  if (!readersEnded) std::_Exit(1);
  return failed ? 1 : 0;
}
