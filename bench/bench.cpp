// kvlink bench: throughput and one-way latency of typed and plain frames beside a raw-TCP
// floor (and ZeroMQ when the build has it), all in this process on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "column.h"
#include "commands.h"
#include "host_os.h"
#include "kvlink.h"

namespace kvlink_tool {

void Arrivals::Begin(std::size_t frame_size) {
  frame_size_ = frame_size;
  count_ = errors_ = sent_ = 0;
  stop_ = false;
  last_arrival_ = BenchClock::now().time_since_epoch().count();
}

void Arrivals::Record(const unsigned char* payload, std::size_t length) {
  BenchClock::time_point now = BenchClock::now();
  // One receiver per cell, so count_ changes only here.
  long long count = count_.load();
  bool intact = length == frame_size_;
  if (intact && length >= 8) {
    unsigned long long index = 0;
    std::memcpy(&index, payload, sizeof index);
    intact = index == static_cast<unsigned long long>(count);
  }
  if (!intact) errors_.fetch_add(1);
  last_arrival_.store(now.time_since_epoch().count());
  count_.store(count + 1);
  WakeWaiters();
}

void Arrivals::RecordUnchecked(long long frames) {
  last_arrival_.store(BenchClock::now().time_since_epoch().count());
  count_.fetch_add(frames);
  WakeWaiters();
}

void Arrivals::WakeWaiters() {
  // Pairs with the waiter's count of itself before it looks: either it sees the new value or
  // this sees the waiter.
  if (waiters_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

template <typename Ready>
bool Arrivals::WaitUntil(Ready ready, BenchClock::time_point deadline) {
  // A frame a few microseconds away is not worth a sleep and a wake-up.
  for (int spin = 0; spin < 64; ++spin) {
    if (ready()) return true;
    if (spin >= 32) std::this_thread::yield();
  }
  waiters_.fetch_add(1);
  bool done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!(done = ready())) {
      BenchClock::time_point now = BenchClock::now();
      if (now >= deadline) break;
      // Bounded steps, so a wake-up that raced past still costs at most one step.
      changed_.wait_for(
          lock, std::min<BenchClock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
  }
  waiters_.fetch_sub(1);
  return done;
}

bool Arrivals::WaitUntilSent(long long index) {
  WaitUntil([&] { return sent_.load() > index || stop_.load(); }, BenchClock::time_point::max());
  return sent_.load() > index;
}

void Arrivals::NoteSent() {
  sent_.fetch_add(1);
  WakeWaiters();
}

void Arrivals::Stop() {
  stop_.store(true);
  WakeWaiters();
}

bool Arrivals::WaitForCount(long long count, std::chrono::milliseconds stall_limit) {
  long long before = count_.load();
  while (before < count) {
    // Any arrival restarts the stall limit.
    if (!WaitUntil([&] { return count_.load() != before; }, BenchClock::now() + stall_limit)) {
      return false;
    }
    before = count_.load();
  }
  return true;
}

namespace {

const char kBenchHelp[] =
    "usage: kvlink bench [--sizes 16,1024,65536,1048576] [--seconds S] [--rounds R]\n"
    "                    [--idle-seconds S] [--queued N] [--json FILE]\n"
    "\n"
    "Measures, for each payload size, throughput (frames/s, MB/s with MB = 10^6 bytes) and\n"
    "one-way latency (p50, p99: one frame in flight at most 1000 a second, timed on one steady\n"
    "clock) of:\n"
    "  raw_tcp  the floor: the plain frame's bytes, one send per frame, into a loopback socket\n"
    "           (Nagle's algorithm on for throughput, TCP_NODELAY for latency)\n"
    "  typed    SendTyped to Read (channel 0), the sender at most 1000 frames ahead\n"
    "  plain    Send to the handler's OnMessage\n"
    "  zeromq   PUSH/PULL over tcp://127.0.0.1 (only when the build found libzmq)\n"
    "Every cell is measured in R rounds, the columns taking turns within each round; the table\n"
    "gives the median and the spread (the farthest round from it), and the ratios of medians to\n"
    "the floor and to ZeroMQ. It also gives the CPU share of an idle typed server with its\n"
    "connected client, and the memory held per queued 16-byte typed frame.\n"
    "  --sizes LIST        payload sizes in bytes, 1-1048576, comma-separated\n"
    "  --seconds S         time per column, size and round (default 1): half throughput, half\n"
    "                      latency\n"
    "  --rounds R          rounds, 1-1000 (default 5)\n"
    "  --idle-seconds S    how long the idle engines are watched (default 3)\n"
    "  --queued N          typed frames queued unread for the memory figure, 1-10000000\n"
    "                      (default 100000; fewer when the first 10000 show that N would not fit\n"
    "                      in a quarter of the memory still available)\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "Progress goes to standard error, the table to standard output.\n"
    "exit codes: 0 everything ran, 1 a column or figure failed or FILE cannot be written,\n"
    "            2 usage error\n";

// Bounds beside the time limit, so no loop depends on the clock alone.
constexpr long long kMaxThroughputFrames = 20000000;
constexpr long long kMaxLatencySamples = 20000;
// ZeroMQ's default high-water mark: the typed server queues whatever comes, so its sender
// is held back as a PUSH socket would be.
constexpr long long kTypedMaxAhead = 1000;
constexpr long long kTypedMaxBytesAhead = 64LL << 20;
// One latency sample per period at most: send, wait for the arrival, pause, repeat.
constexpr std::chrono::microseconds kLatencyPeriod{1000};
constexpr std::chrono::milliseconds kStallLimit{10000};
// The memory figure is first taken over this many frames, to see whether --queued fits.
constexpr long long kQueuedProbe = 10000;  // enough to outweigh the servers' own buffers
constexpr std::size_t kQueuedFrameSize = 16;

struct BenchOptions {
  std::vector<long long> sizes = {16, 1024, 65536, 1048576};
  double seconds = 1.0;
  long long rounds = 5;
  double idle_seconds = 3.0;
  long long queued = 100000;
  std::string json_path;
};

BenchOptions ParseBenchOptions(ArgumentReader& arguments, bool* help) {
  BenchOptions options;
  while (!arguments.done()) {
    if (!arguments.AtOption()) {
      throw UsageError("unexpected argument '" + arguments.TakeOperand() + "'");
    }
    std::string option = arguments.TakeOption();
    if (option == "--help" || option == "-h") {
      *help = true;
      return options;
    } else if (option == "--sizes") {
      options.sizes = ParseSizeList(arguments.TakeValue(option), 1, kMaxTypedPayload);
    } else if (option == "--seconds") {
      options.seconds = ParseSeconds(arguments.TakeValue(option), 3600);
    } else if (option == "--rounds") {
      options.rounds = ParseCount(arguments.TakeValue(option), 1, 1000, "rounds");
    } else if (option == "--idle-seconds") {
      options.idle_seconds = ParseSeconds(arguments.TakeValue(option), 3600);
    } else if (option == "--queued") {
      options.queued = ParseCount(arguments.TakeValue(option), 1, 10000000, "frame count");
    } else if (option == "--json") {
      options.json_path = arguments.TakeValue(option);
      if (options.json_path.empty()) throw UsageError("--json needs a file name");
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  return options;
}

// A typed server on a free loopback port with one typed client connected to it.
struct TypedPair {
  IKvQVPIPEServer* server = nullptr;
  IKvQVPIPEClient* client = nullptr;

  std::string Connect() {
    server = CreateQVPIPEServer();
    client = CreateQVPIPEClient();
    std::uint16_t port = FindFreeLoopbackPort();
    if (server == nullptr || client == nullptr || port == 0) return "no objects or no port";
    if (server->Start(port) != S_OK) return "typed Start failed on port " + std::to_string(port);
    if (client->Open("127.0.0.1", port) != S_OK || client->Connect() != S_OK) {
      return "typed client could not connect to port " + std::to_string(port);
    }
    return "";
  }

  // The objects stay (factory objects are never freed); their engines stop polling sockets.
  void Shutdown() {
    if (client != nullptr) client->Disconnect();
    if (server != nullptr) server->Stop();
  }
};

// The typed column: one server and one client for the whole run; Reset between cells.
class TypedColumn : public BenchColumn {
 public:
  const char* name() const override { return "typed"; }

  std::string Setup() override { return pair_.Connect(); }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    (void)size;
    pair_.server->Reset();
    receiver_ = std::thread([this, arrivals] { Receive(arrivals); });
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return pair_.client->SendTyped(0, payload, static_cast<int32_t>(size)) == S_OK;
  }

  long long MaxAhead(std::size_t size) const override {
    return std::max(2LL,
                    std::min(kTypedMaxAhead, kTypedMaxBytesAhead / static_cast<long long>(size)));
  }

  void EndCell(bool stuck) override {
    // A Read that waits for a lost frame never returns; that thread is left to the process.
    if (stuck) {
      receiver_.detach();
    } else if (receiver_.joinable()) {
      receiver_.join();
    }
  }

  void Shutdown() override { pair_.Shutdown(); }

 private:
  void Receive(Arrivals* arrivals) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kMaxTypedPayload));
    // Only numbers already counted as sent are read, so every Read has a frame to wait for.
    for (int32_t number = 0; arrivals->WaitUntilSent(number); ++number) {
      int32_t length = 0;
      if (pair_.server->Read(0, number, buffer.data(), &length) != S_OK) length = -1;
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
    if (server_->Start(nullptr, port, Handler()) != S_OK) {
      return "plain Start failed on port " + std::to_string(port);
    }
    if (client_->Open("127.0.0.1", port) != S_OK || client_->Connect() != S_OK) {
      return "socket client could not connect to port " + std::to_string(port);
    }
    return "";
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

// One round of one cell.
struct RoundFigures {
  bool ran = false;
  std::string error;
  long long frames = 0;
  double frames_per_second = 0;
  double megabytes_per_second = 0;
  long long latency_samples = 0;
  double latency_p50_us = 0;
  double latency_p99_us = 0;
};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
  return samples[rank == 0 ? 0 : rank - 1];
}

// Throughput for half the time, then latency one frame at a time for the other half.
RoundFigures RunRound(BenchColumn* column, std::size_t size, double seconds, bool* stuck) {
  RoundFigures figures;
  Arrivals arrivals;
  arrivals.Begin(size);
  std::vector<unsigned char> payload(size);
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<unsigned char>('a' + i % 26);
  auto stamp = [&](long long index) {
    if (size >= 8) std::memcpy(payload.data(), &index, 8);
  };
  const long long max_ahead = column->MaxAhead(size);
  auto phase =
      std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(seconds / 2));

  column->StartCell(&arrivals, size);
  long long sent = 0;
  bool ok = true;
  auto fail = [&](const char* why) {
    figures.error = why;
    ok = false;
  };
  BenchClock::time_point start = BenchClock::now();
  BenchClock::time_point phase_end = start + phase;
  // Small frames look at the clock every 16th frame only; its read costs as much as a send.
  const long long clock_mask = size < 1024 ? 15 : 0;
  while (sent < kMaxThroughputFrames &&
         ((sent & clock_mask) != 0 || BenchClock::now() < phase_end)) {
    if (max_ahead > 0 && sent - arrivals.count() >= max_ahead &&
        !arrivals.WaitForCount(sent - max_ahead + 1, kStallLimit)) {
      fail("frames stopped arriving");
      break;
    }
    stamp(sent);
    arrivals.NoteSent();
    ++sent;
    if (!column->Send(payload.data(), size)) {
      fail("send failed");
      break;
    }
  }
  if (ok && !arrivals.WaitForCount(sent, kStallLimit)) fail("frames stopped arriving");
  if (ok) {
    double elapsed = std::chrono::duration<double>(arrivals.last_arrival() - start).count();
    figures.frames = sent;
    figures.frames_per_second = elapsed > 0 ? sent / elapsed : 0;
    figures.megabytes_per_second = figures.frames_per_second * size / 1e6;
  }

  std::vector<double> latencies;
  if (ok) column->StartLatency();
  BenchClock::time_point latency_start = BenchClock::now();
  BenchClock::time_point next_send = latency_start;
  while (ok && static_cast<long long>(latencies.size()) < kMaxLatencySamples &&
         (latencies.empty() || BenchClock::now() - latency_start < phase)) {
    std::this_thread::sleep_until(next_send);
    stamp(sent);
    BenchClock::time_point sent_at = BenchClock::now();
    arrivals.NoteSent();
    ++sent;
    if (!column->Send(payload.data(), size)) {
      fail("send failed");
      break;
    }
    if (!arrivals.WaitForCount(sent, kStallLimit)) {
      fail("frames stopped arriving");
      break;
    }
    // The receiver stamped the arrival; this thread's own wake-up is not in the figure.
    latencies.push_back(
        std::chrono::duration<double, std::micro>(arrivals.last_arrival() - sent_at).count());
    next_send = sent_at + kLatencyPeriod;
  }
  arrivals.Stop();
  *stuck = !ok && arrivals.count() < arrivals.sent();
  column->EndCell(*stuck);
  figures.latency_samples = static_cast<long long>(latencies.size());
  figures.latency_p50_us = Percentile(latencies, 0.50);
  figures.latency_p99_us = Percentile(latencies, 0.99);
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

// A figure over the rounds.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

// One column at one size over every round.
struct CellResult {
  bool ok = false;
  std::string error;
  long long frames = 0;
  long long latency_samples = 0;
  Spread frames_per_second;
  Spread megabytes_per_second;
  Spread latency_p50_us;
  Spread latency_p99_us;
};

CellResult Summarise(const std::vector<RoundFigures>& rounds) {
  CellResult result;
  result.ok = !rounds.empty();
  std::vector<double> fps, mbps, p50, p99;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const RoundFigures& round = rounds[r];
    if (!round.ran) {
      if (result.ok) result.error = "round " + std::to_string(r + 1) + ": " + round.error;
      result.ok = false;
      continue;
    }
    result.frames += round.frames;
    result.latency_samples += round.latency_samples;
    fps.push_back(round.frames_per_second);
    mbps.push_back(round.megabytes_per_second);
    p50.push_back(round.latency_p50_us);
    p99.push_back(round.latency_p99_us);
  }
  if (rounds.empty()) result.error = "not run";
  result.frames_per_second = SpreadOf(fps);
  result.megabytes_per_second = SpreadOf(mbps);
  result.latency_p50_us = SpreadOf(p50);
  result.latency_p99_us = SpreadOf(p99);
  return result;
}

struct IdleFigures {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double cpu_percent = 0;
  int engines = 2;
};

// A typed server with its connected client, nothing else running in the process.
IdleFigures MeasureIdle(double seconds) {
  IdleFigures figures;
  TypedPair pair;
  figures.error = pair.Connect();
  if (figures.error.empty()) {
    // Let the server's worker accept the connection before the watch starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu_before = ProcessCpuSeconds();
    BenchClock::time_point start = BenchClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = ProcessCpuSeconds() - cpu_before;
    figures.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    figures.cpu_percent = figures.seconds > 0 ? 100 * cpu / figures.seconds : 0;
    figures.ok = true;
  }
  pair.Shutdown();
  return figures;
}

struct MemoryFigures {
  bool ok = false;
  bool stuck = false;
  std::string error;
  long long requested = 0;
  long long frames = 0;
  double bytes_per_frame = 0;
  std::string note;
};

// Growth of the process's held and mapped memory while `frames` typed frames sit unread.
struct QueuedGrowth {
  std::string error;
  bool stuck = false;
  double held_per_frame = 0;
  double mapped_per_frame = 0;
};

QueuedGrowth QueueTypedFrames(TypedPair* pair, long long frames) {
  QueuedGrowth growth;
  growth.error = pair->Connect();
  if (!growth.error.empty()) return growth;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long long held_before = ProcessHeldMemory();
  long long mapped_before = ProcessMappedMemory();
  unsigned char payload[kQueuedFrameSize] = {};
  for (long long i = 0; i < frames; ++i) {
    std::memcpy(payload, &i, sizeof i);
    if (pair->client->SendTyped(0, payload, static_cast<int32_t>(sizeof payload)) != S_OK) {
      growth.error = "SendTyped failed at frame " + std::to_string(i);
      return growth;
    }
  }
  // Reading only the last number releases one block (20 numbers back); the rest stay queued.
  auto read = std::make_shared<std::promise<bool>>();
  std::future<bool> done = read->get_future();
  IKvQVPIPEServer* server = pair->server;
  std::thread([read, server, frames] {
    unsigned char last[kQueuedFrameSize] = {};
    int32_t length = 0;
    long long index = -1;
    bool ok = server->Read(0, static_cast<int32_t>(frames - 1), last, &length) == S_OK &&
              length == static_cast<int32_t>(kQueuedFrameSize);
    std::memcpy(&index, last, sizeof index);
    read->set_value(ok && index == frames - 1);
  }).detach();
  auto limit = std::chrono::seconds(30) + std::chrono::microseconds(100) * frames;
  if (done.wait_for(limit) != std::future_status::ready) {
    growth.error = "the last frame never became readable";
    growth.stuck = true;
    return growth;
  }
  if (!done.get()) {
    growth.error = "the last frame read back wrong";
    return growth;
  }
  growth.held_per_frame = static_cast<double>(ProcessHeldMemory() - held_before) / frames;
  growth.mapped_per_frame = static_cast<double>(ProcessMappedMemory() - mapped_before) / frames;
  return growth;
}

// First over kQueuedProbe frames; then over --queued frames on a second server if they fit.
MemoryFigures MeasureMemory(long long requested) {
  MemoryFigures figures;
  figures.requested = requested;
  TypedPair probe_pair;
  TypedPair full_pair;
  long long probe = std::min(requested, kQueuedProbe);
  QueuedGrowth growth = QueueTypedFrames(&probe_pair, probe);
  figures.frames = probe;
  if (growth.error.empty() && requested > probe) {
    double per_frame = std::max({growth.held_per_frame, growth.mapped_per_frame, 1.0});
    long long room = AvailableMemory() / 4;
    long long fit = static_cast<long long>(room / per_frame);
    long long frames = std::min(requested, fit);
    if (frames < requested) {
      figures.note = "scaled down from " + std::to_string(requested) + ": " +
                     std::to_string(static_cast<long long>(per_frame)) +
                     " bytes a frame would not fit in a quarter of the " +
                     std::to_string(AvailableMemory() >> 20) + " MiB available";
    }
    if (frames > probe) {
      // The probe's frames stay queued, so its memory is not handed to this run.
      QueuedGrowth full = QueueTypedFrames(&full_pair, frames);
      if (full.error.empty()) figures.frames = frames;
      growth = full;
    }
  }
  figures.error = growth.error;
  figures.stuck = growth.stuck;
  figures.ok = growth.error.empty();
  figures.bytes_per_frame = growth.held_per_frame;
  if (!figures.stuck) {
    probe_pair.Shutdown();
    full_pair.Shutdown();
  }
  return figures;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct BenchRun {
  std::string machine;
  long long rounds = 0;
  double seconds = 0;
  std::vector<std::string> columns;
  std::vector<long long> sizes;
  // cells[size index][column index]
  std::vector<std::vector<CellResult>> cells;
  IdleFigures idle;
  MemoryFigures memory;

  int ColumnIndex(const char* name) const {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c] == name) return static_cast<int>(c);
    }
    return -1;
  }
};

struct Figure {
  const char* label;
  Spread CellResult::*field;
  int decimals;
  const char* json_key;
  const char* ratio_key;  // null: no ratio of its own (MB/s goes as frames/s)
};

const Figure kFigures[] = {
    {"frames/s", &CellResult::frames_per_second, 0, "frames_per_s", "frames_per_s"},
    {"MB/s", &CellResult::megabytes_per_second, 2, "mb_per_s", nullptr},
    {"p50 us", &CellResult::latency_p50_us, 1, "latency_p50_us", "latency_p50"},
    {"p99 us", &CellResult::latency_p99_us, 1, "latency_p99_us", "latency_p99"}};

// The median and how far the farthest round lay from it, in percent.
std::string SpreadText(const Spread& spread, int decimals) {
  double away = std::max(spread.max - spread.median, spread.median - spread.min);
  double percent = spread.median > 0 ? 100 * away / spread.median : 0;
  return Fixed(spread.median, decimals) + " +-" + Fixed(percent, 0) + "%";
}

void PrintTable(const BenchRun& run) {
  std::printf("kvlink bench, %s build: %s\n", BuildName(), run.machine.c_str());
  std::printf("%lld rounds of %s s per cell; median +- the farthest round, in %% of it\n\n",
              run.rounds, Fixed(run.seconds, 2).c_str());
  const int width = 19;
  std::printf("%-10s %-9s", "size", "figure");
  for (const std::string& column : run.columns)
    std::printf(" %*s", width, column.c_str());
  std::printf("\n");
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    for (const Figure& figure : kFigures) {
      std::string size = &figure == kFigures ? std::to_string(run.sizes[s]) + " B" : "";
      std::printf("%-10s %-9s", size.c_str(), figure.label);
      for (const CellResult& cell : run.cells[s]) {
        std::string text = cell.ok ? SpreadText(cell.*figure.field, figure.decimals) : "failed";
        std::printf(" %*s", width, text.c_str());
      }
      std::printf("\n");
    }
  }

  // Ratios of medians: each column over the floor, the library's over ZeroMQ.
  struct RatioColumn {
    int column;
    int reference;
    std::string heading;
  };
  std::vector<RatioColumn> ratios;
  int raw = run.ColumnIndex("raw_tcp");
  int zeromq = run.ColumnIndex("zeromq");
  for (std::size_t c = 0; c < run.columns.size(); ++c) {
    if (static_cast<int>(c) != raw) {
      ratios.push_back({static_cast<int>(c), raw, run.columns[c] + "/raw"});
    }
  }
  if (zeromq >= 0) {
    for (const char* name : {"typed", "plain"}) {
      int c = run.ColumnIndex(name);
      if (c >= 0) ratios.push_back({c, zeromq, std::string(name) + "/zmq"});
    }
  }
  std::printf("\nratios of medians (throughput: above 1 is faster; latency: below 1 is faster)\n");
  std::printf("%-10s %-9s", "size", "figure");
  for (const RatioColumn& ratio : ratios)
    std::printf(" %11s", ratio.heading.c_str());
  std::printf("\n");
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    bool first = true;
    for (const Figure& figure : kFigures) {
      if (figure.ratio_key == nullptr) continue;
      std::string size = first ? std::to_string(run.sizes[s]) + " B" : "";
      first = false;
      std::printf("%-10s %-9s", size.c_str(), figure.label);
      for (const RatioColumn& ratio : ratios) {
        const CellResult& cell = run.cells[s][static_cast<std::size_t>(ratio.column)];
        const CellResult& reference = run.cells[s][static_cast<std::size_t>(ratio.reference)];
        double below = (reference.*figure.field).median;
        std::string text = cell.ok && reference.ok && below > 0
                               ? Fixed((cell.*figure.field).median / below, 2)
                               : "-";
        std::printf(" %11s", text.c_str());
      }
      std::printf("\n");
    }
  }

  std::printf("\nidle: a typed server and its connected client (%d engines), %s s: ",
              run.idle.engines, Fixed(run.idle.seconds, 1).c_str());
  if (run.idle.ok) {
    std::printf("%s%% of one core (%s%% an engine)\n", Fixed(run.idle.cpu_percent, 3).c_str(),
                Fixed(run.idle.cpu_percent / run.idle.engines, 3).c_str());
  } else {
    std::printf("failed: %s\n", run.idle.error.c_str());
  }
  std::printf("memory: %lld queued 16-byte typed frames: ", run.memory.frames);
  if (run.memory.ok) {
    std::printf("%s %s a frame\n", Fixed(run.memory.bytes_per_frame, 0).c_str(),
                HeldMemoryMeasure());
  } else {
    std::printf("failed: %s\n", run.memory.error.c_str());
  }
  if (!run.memory.note.empty()) std::printf("        (%s)\n", run.memory.note.c_str());
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string JsonSpread(const Spread& spread, bool ok) {
  if (!ok) return "null";
  return "{\"median\": " + JsonNumber(spread.median) + ", \"min\": " + JsonNumber(spread.min) +
         ", \"max\": " + JsonNumber(spread.max) + "}";
}

// Ratios of medians, or null when either cell failed or the reference is missing.
std::string JsonRatios(const BenchRun& run, std::size_t s, std::size_t c, int reference) {
  if (reference < 0 || static_cast<std::size_t>(reference) == c) return "null";
  const CellResult& cell = run.cells[s][c];
  const CellResult& below = run.cells[s][static_cast<std::size_t>(reference)];
  if (!cell.ok || !below.ok) return "null";
  std::string json = "{";
  for (const Figure& figure : kFigures) {
    if (figure.ratio_key == nullptr) continue;
    double under = (below.*figure.field).median;
    json += std::string(json.size() > 1 ? ", " : "") + JsonString(figure.ratio_key) + ": " +
            (under > 0 ? JsonNumber((cell.*figure.field).median / under) : "null");
  }
  return json + "}";
}

std::string BenchJson(const BenchRun& run) {
  std::string json = "{\n  \"tool\": \"kvlink bench\",\n  \"build\": " + JsonString(BuildName());
  json += ",\n  \"machine\": " + JsonString(run.machine);
  json += ",\n  \"rounds\": " + std::to_string(run.rounds);
  json += ",\n  \"seconds_per_round\": " + JsonNumber(run.seconds);
  json += ",\n  \"mb\": 1000000,\n  \"floor\": \"raw_tcp\",\n  \"columns\": [";
  for (std::size_t c = 0; c < run.columns.size(); ++c) {
    json += (c ? ", " : "") + JsonString(run.columns[c]);
  }
  json += "],\n  \"results\": [\n";
  int raw = run.ColumnIndex("raw_tcp");
  int zeromq = run.ColumnIndex("zeromq");
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    json += "    {\"size\": " + std::to_string(run.sizes[s]);
    for (std::size_t c = 0; c < run.columns.size(); ++c) {
      const CellResult& cell = run.cells[s][c];
      json += ",\n     " + JsonString(run.columns[c]) + ": {";
      json += "\"ok\": " + std::string(cell.ok ? "true" : "false");
      json += ", \"error\": " + (cell.ok ? std::string("null") : JsonString(cell.error));
      json += ", \"frames\": " + std::to_string(cell.frames);
      json += ", \"latency_samples\": " + std::to_string(cell.latency_samples);
      for (const Figure& figure : kFigures) {
        json += ", " + JsonString(figure.json_key) + ": " + JsonSpread(cell.*figure.field, cell.ok);
      }
      json += ", \"ratio_to_raw\": " + JsonRatios(run, s, c, raw);
      json += ", \"ratio_to_zeromq\": " + JsonRatios(run, s, c, zeromq);
      json += "}";
    }
    json += s + 1 < run.sizes.size() ? "},\n" : "}\n";
  }
  json += "  ],\n  \"idle\": {\"ok\": " + std::string(run.idle.ok ? "true" : "false");
  json += ", \"error\": " + (run.idle.ok ? std::string("null") : JsonString(run.idle.error));
  json += ", \"engines\": " + std::to_string(run.idle.engines);
  json += ", \"cpu_percent_of_core\": " +
          (run.idle.ok ? JsonNumber(run.idle.cpu_percent) : std::string("null"));
  json += ", \"seconds\": " + JsonNumber(run.idle.seconds) + "},\n";
  json += "  \"memory\": {\"ok\": " + std::string(run.memory.ok ? "true" : "false");
  json += ", \"error\": " + (run.memory.ok ? std::string("null") : JsonString(run.memory.error));
  json += ", \"requested_frames\": " + std::to_string(run.memory.requested);
  json += ", \"queued_frames\": " + std::to_string(run.memory.frames);
  json += ", \"measure\": " + JsonString(HeldMemoryMeasure());
  json += ", \"bytes_per_queued_typed_frame\": " +
          (run.memory.ok ? JsonNumber(run.memory.bytes_per_frame) : std::string("null"));
  json += ", \"note\": " +
          (run.memory.note.empty() ? std::string("null") : JsonString(run.memory.note));
  json += "}\n}\n";
  return json;
}

}  // namespace

int RunBench(ArgumentReader& arguments) {
  bool help = false;
  BenchOptions options = ParseBenchOptions(arguments, &help);
  if (help) {
    std::fputs(kBenchHelp, stdout);
    return kExitOk;
  }
  // Refuse an unwritable JSON file before the run, not after it.
  std::FILE* json_file = nullptr;
  if (!options.json_path.empty()) {
    json_file = std::fopen(options.json_path.c_str(), "wb");
    if (json_file == nullptr) {
      throw RuntimeFailure("cannot write '" + options.json_path + "'");
    }
  }

  BenchRun run;
  run.machine = MachineDescription();
  run.rounds = options.rounds;
  run.seconds = options.seconds;
  run.sizes = options.sizes;
  std::fprintf(stderr, "bench: %s build on %s\n", BuildName(), run.machine.c_str());

  // First, while nothing else in the process has run yet.
  std::fprintf(stderr, "bench: idle engines for %s s ... ", Fixed(options.idle_seconds, 1).c_str());
  std::fflush(stderr);
  run.idle = MeasureIdle(options.idle_seconds);
  std::fprintf(stderr, "%s\n",
               run.idle.ok ? (Fixed(run.idle.cpu_percent, 3) + "% of one core").c_str()
                           : ("failed: " + run.idle.error).c_str());
  std::fprintf(stderr, "bench: memory of %lld queued typed frames ... ", options.queued);
  std::fflush(stderr);
  run.memory = MeasureMemory(options.queued);
  if (run.memory.ok) {
    std::fprintf(stderr, "%s bytes a frame over %lld frames\n",
                 Fixed(run.memory.bytes_per_frame, 0).c_str(), run.memory.frames);
  } else {
    std::fprintf(stderr, "failed: %s\n", run.memory.error.c_str());
  }
  bool all_ran = run.idle.ok && run.memory.ok;
  bool any_stuck = run.memory.stuck;

  std::vector<std::unique_ptr<BenchColumn>> columns;
  columns.push_back(MakeRawTcpColumn());
  columns.push_back(std::make_unique<TypedColumn>());
  columns.push_back(std::make_unique<PlainColumn>());
  if (auto zeromq = MakeZeroMqColumn()) columns.push_back(std::move(zeromq));
  std::vector<std::string> setup_errors;
  for (const auto& column : columns) {
    run.columns.push_back(column->name());
    setup_errors.push_back(column->Setup());
    if (!setup_errors.back().empty()) {
      std::fprintf(stderr, "bench: %s: %s\n", column->name(), setup_errors.back().c_str());
    }
  }
  std::vector<std::string> unusable = setup_errors;

  // rounds[size][column]: the columns take turns, starting one further on each round.
  std::vector<std::vector<std::vector<RoundFigures>>> rounds(
      run.sizes.size(), std::vector<std::vector<RoundFigures>>(columns.size()));
  const std::size_t total =
      static_cast<std::size_t>(options.rounds) * run.sizes.size() * columns.size();
  std::size_t done = 0;
  for (long long r = 0; r < options.rounds; ++r) {
    for (std::size_t s = 0; s < run.sizes.size(); ++s) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        std::size_t c = (k + static_cast<std::size_t>(r)) % columns.size();
        ++done;
        std::fprintf(stderr, "bench [%llu/%llu] round %lld %-8s %8lld B ... ",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     r + 1, columns[c]->name(), run.sizes[s]);
        std::fflush(stderr);
        RoundFigures figures;
        if (!unusable[c].empty()) {
          figures.error = unusable[c];
        } else {
          bool stuck = false;
          figures = RunRound(columns[c].get(), static_cast<std::size_t>(run.sizes[s]),
                             options.seconds, &stuck);
          if (stuck) {
            unusable[c] = "not used after a frame was lost";
            any_stuck = true;
          }
        }
        if (figures.ran) {
          std::fprintf(stderr, "%.0f frames/s, p50 %.1f us\n", figures.frames_per_second,
                       figures.latency_p50_us);
        } else {
          std::fprintf(stderr, "failed: %s\n", figures.error.c_str());
        }
        rounds[s][c].push_back(figures);
      }
    }
  }
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    std::vector<CellResult> row;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      row.push_back(Summarise(rounds[s][c]));
      all_ran = all_ran && row.back().ok;
    }
    run.cells.push_back(row);
  }

  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (unusable[c].empty()) columns[c]->Shutdown();
  }
  PrintTable(run);
  if (json_file != nullptr) {
    std::string json = BenchJson(run);
    bool written = std::fwrite(json.data(), 1, json.size(), json_file) == json.size();
    written = std::fclose(json_file) == 0 && written;
    if (!written) {
      std::fprintf(stderr, "kvlink bench: error: cannot write '%s'\n", options.json_path.c_str());
      all_ran = false;
    }
  }
  int code = all_ran ? kExitOk : kExitFailure;
  // A column whose frame never came leaves a reader waiting in the library.
  if (any_stuck) ExitNow(code);
  std::fflush(stdout);
  return code;
}

}  // namespace kvlink_tool
