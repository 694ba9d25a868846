// kvlink bench: throughput and one-way latency of typed and plain frames beside a raw-TCP
// floor (and ZeroMQ when the build has it), all in this process on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_column.h"
#include "commands.h"
#include "host_os.h"
#include "kvlink.h"

namespace kvlink_tool {

void Arrivals::Begin(std::size_t frame_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_size_ = frame_size;
  // count_ doubles as the index expected in the next frame, so it has to restart at 0 together
  // with sent_.
  count_ = errors_ = sent_ = 0;
  stop_ = false;
  last_arrival_ = BenchClock::now();
}

void Arrivals::Record(const unsigned char* payload, std::size_t length) {
  // The clock is read before the lock is taken, so time spent waiting for the mutex does not add
  // to the measured latency.
  BenchClock::time_point now = BenchClock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame is intact if its length fits and its first 8 bytes hold the index RunCell stamped
  // there: the third frame must carry 2. Frames shorter than 8 bytes have no room for an index and
  // are checked by length alone.
  bool intact = length == frame_size_;
  if (intact && length >= 8) {
    unsigned long long index = 0;
    std::memcpy(&index, payload, sizeof index);
    intact = index == static_cast<unsigned long long>(count_);
  }
  if (!intact) ++errors_;
  // A damaged frame still counts, so the sender's wait goes on. One missing frame therefore shifts
  // the rest: if index 5 is lost, 6 arrives where 5 is expected, and so on, each adding an error.
  ++count_;
  last_arrival_ = now;
  arrived_.notify_all();
}

// Takes no payload, so neither length nor order is checked and errors_ stays as it was.
void Arrivals::RecordUnchecked() {
  BenchClock::time_point now = BenchClock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  last_arrival_ = now;
  arrived_.notify_all();
}

bool Arrivals::WaitUntilSent(long long index) {
  std::unique_lock<std::mutex> lock(mutex_);
  sent_changed_.wait(lock, [&] { return sent_ > index || stop_; });
  // Stop does not cut off frames already sent: after 5 sends and a Stop, index 4 still gives true
  // and index 5 gives false, which ends the reader's loop.
  return sent_ > index;
}

bool Arrivals::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

long long Arrivals::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void Arrivals::NoteSent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
  }
  // Notifying after the lock is released lets the woken reader take the mutex at once.
  sent_changed_.notify_all();
}

void Arrivals::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Wakes a reader blocked in WaitUntilSent, which has no time limit of its own.
  sent_changed_.notify_all();
}

bool Arrivals::WaitForCount(long long count, std::chrono::milliseconds stall_limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (count_ < count) {
    long long before = count_;
    // The limit applies to each gap between arrivals, not to the whole wait, so a slow but steady
    // stream never fails. Only a full stall_limit without a new frame gives false.
    arrived_.wait_for(lock, stall_limit, [&] { return count_ != before; });
    if (count_ == before) return false;
  }
  return true;
}

long long Arrivals::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

long long Arrivals::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

BenchClock::time_point Arrivals::last_arrival() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_arrival_;
}

namespace {

const char kBenchHelp[] =
    "usage: kvlink bench [--sizes 16,1024,65536,1048576] [--seconds S] [--json FILE]\n"
    "\n"
    "Measures, for each payload size, throughput (frames/s, MB/s with MB = 10^6 bytes) and\n"
    "one-way latency (p50, p99: one frame in flight, timed on one steady clock) of:\n"
    "  raw_tcp  the plain frame's bytes, one send per frame, into a loopback socket\n"
    "  typed    SendTyped to Read (channel 0)\n"
    "  plain    Send to the handler's OnMessage\n"
    "  zeromq   PUSH/PULL over tcp://127.0.0.1 (only when the build found libzmq)\n"
    "Each ratio in the table is the column's figure over the raw_tcp floor's.\n"
    "  --sizes LIST   payload sizes in bytes, 1-1048576, comma-separated\n"
    "  --seconds S    time per column and size (default 1): half throughput, half latency\n"
    "  --json FILE    also write the figures to FILE as JSON\n"
    "Progress goes to standard error, the table to standard output.\n"
    "exit codes: 0 every column ran, 1 a column failed or FILE cannot be written,\n"
    "            2 usage error\n";

// Bounds beside the time limit, so no loop depends on the clock alone.
constexpr long long kMaxThroughputFrames = 5000000;
// At this many samples the latency phase ends even if its time is not used up.
constexpr long long kMaxLatencySamples = 20000;
// This limits the window for large frames and the next constant limits it for small ones; RunCell
// takes the smaller result.
constexpr long long kMaxBytesInFlight = 32LL << 20;
constexpr long long kMaxFramesInFlight = 256;
constexpr std::chrono::milliseconds kStallLimit{10000};

struct BenchOptions {
  std::vector<long long> sizes = {16, 1024, 65536, 1048576};
  double seconds = 1.0;
  std::string json_path;
};

// Help ends the parsing at once, so arguments after it are not looked at; a stray operand or
// unknown option throws UsageError.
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
      // The lower bound of 1 matters beyond usage, as RunCell divides by the size.
      options.sizes = ParseSizeList(arguments.TakeValue(option), 1, kMaxTypedPayload);
    } else if (option == "--seconds") {
      options.seconds = ParseSeconds(arguments.TakeValue(option), 3600);
    } else if (option == "--json") {
      options.json_path = arguments.TakeValue(option);
      // An empty path means that no JSON is wanted, so an empty name can't be accepted as a file.
      if (options.json_path.empty()) throw UsageError("--json needs a file name");
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  return options;
}

// The typed column: one server and one client for the whole run; Reset between cells.
class TypedColumn : public BenchColumn {
 public:
  const char* name() const override { return "typed"; }

  // An empty string means success; other text is the reason, which RunBench prints and stores in
  // each of the column's cells.
  std::string Setup() override {
    server_ = CreateQVPIPEServer();
    client_ = CreateQVPIPEClient();
    std::uint16_t port = FindFreeLoopbackPort();
    if (server_ == nullptr || client_ == nullptr || port == 0) return "no objects or no port";
    if (server_->Start(port) != S_OK) return "typed Start failed on port " + std::to_string(port);
    if (client_->Open("127.0.0.1", port) != S_OK || client_->Connect() != S_OK) {
      return "typed client could not connect to port " + std::to_string(port);
    }
    return "";
  }

  void StartCell(Arrivals* arrivals, std::size_t size) override {
    // Receive counts its frames from 0 in every cell, so the server is reset before the reader
    // starts.
    server_->Reset();
    receiver_ = std::thread([this, arrivals, size] { Receive(arrivals, size); });
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return client_->SendTyped(0, payload, static_cast<int32_t>(size)) == S_OK;
  }

  void EndCell(bool stuck) override {
    // A Read that waits for a lost frame never returns; that thread is left to the process.
    if (stuck) {
      receiver_.detach();
    } else if (receiver_.joinable()) {
      // The join can finish because RunCell calls Stop before EndCell, which lets the reader's
      // loop run out.
      receiver_.join();
    }
  }

 private:
  void Receive(Arrivals* arrivals, std::size_t size) {
    // Sized for the largest payload allowed, so the same buffer serves every frame size.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kMaxTypedPayload));
    (void)size;
    // Only numbers already sent are read, so every Read here has a frame to wait for.
    for (int32_t number = 0; arrivals->WaitUntilSent(number); ++number) {
      int32_t length = 0;
      // A failed Read is recorded with length 0. Sizes start at 1, so it always shows up as an
      // error while still moving the count on.
      if (server_->Read(0, number, buffer.data(), &length) != S_OK) length = -1;
      arrivals->Record(buffer.data(), length < 0 ? 0 : static_cast<std::size_t>(length));
    }
  }

  void Shutdown() override {
    if (client_ != nullptr) client_->Disconnect();
    if (server_ != nullptr) server_->Stop();
  }

  IKvQVPIPEServer* server_ = nullptr;
  IKvQVPIPEClient* client_ = nullptr;
  std::thread receiver_;
};

// Passes each message to the Arrivals of the current cell. The pointer is atomic because Attach
// and OnMessage may run on different threads; while it is null, messages are dropped uncounted.
class ArrivalHandler : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    // Loaded once, so the null check and the call see the same pointer.
    Arrivals* arrivals = arrivals_.load();
    if (arrivals != nullptr) {
      arrivals->Record(static_cast<const unsigned char*>(payload),
                       static_cast<std::size_t>(length));
    }
    return 0;
  }
  void Attach(Arrivals* arrivals) { arrivals_.store(arrivals); }

 private:
  std::atomic<Arrivals*> arrivals_{nullptr};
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
    // This has to happen before the cell's first Send, or early frames would go uncounted and the
    // sender would stall.
    Handler()->Attach(arrivals);
  }

  bool Send(const unsigned char* payload, std::size_t size) override {
    return client_->Send(payload, static_cast<int32_t>(size)) == S_OK;
  }

  void EndCell(bool stuck) override {
    (void)stuck;
    Handler()->Attach(nullptr);
  }

 private:
  // The server's worker may call the handler until the process ends.
  static ArrivalHandler* Handler() {
    static ArrivalHandler* handler = new ArrivalHandler();
    return handler;
  }

  void Shutdown() override {
    if (client_ != nullptr) {
      client_->Disconnect();
      client_->Close();
    }
    if (server_ != nullptr) server_->Stop();
  }

  IKvSocketServer* server_ = nullptr;
  IKvSocketClient* client_ = nullptr;
};

// Results of one column at one size. The rates stay 0 if the throughput phase failed, while
// latency figures may be filled in even when ran is false, so readers check ran first.
struct CellFigures {
  bool ran = false;
  std::string error;
  long long frames = 0;
  double frames_per_second = 0;
  double megabytes_per_second = 0;
  long long latency_samples = 0;
  double latency_p50_us = 0;
  double latency_p99_us = 0;
  long long errors = 0;
};

// Nearest-rank percentile: of 10 samples, 0.50 gives rank 5, at index 4, and 0.99 gives rank 10,
// at index 9. The samples are taken by value because sorting reorders them.
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
  return samples[rank == 0 ? 0 : rank - 1];
}

// Throughput with a bounded number of frames in flight, then latency one frame at a time.
CellFigures RunCell(BenchColumn* column, std::size_t size, double seconds, bool* stuck) {
  CellFigures figures;
  Arrivals arrivals;
  arrivals.Begin(size);
  std::vector<unsigned char> payload(size);
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<unsigned char>('a' + i % 26);
  // Writes the frame's index where Arrivals::Record looks for it. The numbering runs on from
  // throughput into latency, because count_ is not reset between the two.
  auto stamp = [&](long long index) {
    if (size >= 8) std::memcpy(payload.data(), &index, 8);
  };
  // The window is 32 MiB divided by the size, kept between 2 and 256 frames: 16-byte and 64 KiB
  // frames both get 256, and 1 MiB frames get 32.
  long long window =
      std::max(2LL, std::min(kMaxFramesInFlight, kMaxBytesInFlight / static_cast<long long>(size)));
  // Each of the two phases gets half of the cell's time.
  auto phase =
      std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(seconds / 2));

  column->StartCell(&arrivals, size);
  long long sent = 0;
  bool ok = true;
  BenchClock::time_point start = BenchClock::now();
  while (ok && sent < kMaxThroughputFrames && BenchClock::now() - start < phase) {
    // With a full window the sender waits until one place is free: after 256 sends and a window of
    // 256, that is when the first frame has arrived.
    if (sent - arrivals.count() >= window &&
        !arrivals.WaitForCount(sent - window + 1, kStallLimit)) {
      figures.error = "frames stopped arriving";
      ok = false;
      break;
    }
    stamp(sent);
    if (!column->Send(payload.data(), size)) {
      figures.error = "send failed";
      ok = false;
      break;
    }
    ++sent;
    // Announced only after a successful Send, so the typed reader never asks for a frame that was
    // not sent.
    arrivals.NoteSent();
  }
  // Every frame must be in before the rate is worked out, and the latency phase needs to start
  // with nothing in flight.
  if (ok && !arrivals.WaitForCount(sent, kStallLimit)) {
    figures.error = "frames stopped arriving";
    ok = false;
  }
  if (ok) {
    // Time runs from just before the first send to the last arrival, which leaves out the delay
    // until this thread wakes up.
    double elapsed = std::chrono::duration<double>(arrivals.last_arrival() - start).count();
    figures.frames = sent;
    figures.frames_per_second = elapsed > 0 ? sent / elapsed : 0;
    // For example, 100000 frames/s of 1024 bytes make 102.4 MB/s.
    figures.megabytes_per_second = figures.frames_per_second * size / 1e6;
  }

  std::vector<double> latencies;
  BenchClock::time_point latency_start = BenchClock::now();
  // The empty check lets at least one sample be taken however short the phase is.
  while (ok && static_cast<long long>(latencies.size()) < kMaxLatencySamples &&
         (latencies.empty() || BenchClock::now() - latency_start < phase)) {
    stamp(sent);
    // Taken before Send, so the time spent inside the call is part of the latency.
    BenchClock::time_point sent_at = BenchClock::now();
    if (!column->Send(payload.data(), size)) {
      figures.error = "send failed";
      ok = false;
      break;
    }
    ++sent;
    arrivals.NoteSent();
    if (!arrivals.WaitForCount(sent, kStallLimit)) {
      figures.error = "frames stopped arriving";
      ok = false;
      break;
    }
    // With a single frame in flight, the last arrival can only be the frame just sent.
    latencies.push_back(
        std::chrono::duration<double, std::micro>(arrivals.last_arrival() - sent_at).count());
  }
  // Must come before EndCell, as the typed reader would otherwise wait for another frame and the
  // join would block. A cell is stuck only if it failed with frames still missing; a failed Send
  // after all earlier frames arrived is not.
  arrivals.Stop();
  *stuck = !ok && arrivals.count() < arrivals.sent();
  column->EndCell(*stuck);
  figures.latency_samples = static_cast<long long>(latencies.size());
  figures.latency_p50_us = Percentile(latencies, 0.50);
  figures.latency_p99_us = Percentile(latencies, 0.99);
  figures.errors = arrivals.errors();
  // Errors are reported here only if nothing failed earlier, which keeps the first cause in the
  // message.
  if (ok && figures.errors > 0) {
    figures.error = std::to_string(figures.errors) + " frames arrived damaged or out of order";
  }
  if (!figures.error.empty()) {
    figures.error +=
        " (" + std::to_string(arrivals.count()) + " of " + std::to_string(sent) + " arrived)";
  }
  // Must follow all the places that set the error, since an empty error is what defines success.
  figures.ran = figures.error.empty();
  return figures;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Ratio(double value, double floor) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!(floor > 0)) return "";
  // Ratios under 10 get two decimals and larger ones get one: 0.25x, 12.5x.
  return " (" + Fixed(value / floor, value / floor < 10 ? 2 : 1) + "x)";
}

// The order of columns and sizes fixes the indexes into figures, and column 0 is the raw TCP floor
// that the ratios divide by.
struct BenchRun {
  std::vector<std::string> columns;
  std::vector<long long> sizes;
  // figures[size index][column index]
  std::vector<std::vector<CellFigures>> figures;
};

void PrintTable(const BenchRun& run) {
  const int width = 22;
  std::printf("%-10s %-10s", "size", "figure");
  for (const std::string& column : run.columns)
    std::printf(" %*s", width, column.c_str());
  std::printf("\n");
  struct Row {
    const char* label;
    // A pointer to member lets one loop print all four figures, for the cell and for the floor
    // alike.
    double CellFigures::*field;
    int decimals;
  };
  const Row rows[] = {{"frames/s", &CellFigures::frames_per_second, 0},
                      {"MB/s", &CellFigures::megabytes_per_second, 2},
                      {"p50 us", &CellFigures::latency_p50_us, 1},
                      {"p99 us", &CellFigures::latency_p99_us, 1}};
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    for (const Row& row : rows) {
      // The address comparison holds for the first row only, so the size is printed once per
      // group.
      std::string size = &row == rows ? std::to_string(run.sizes[s]) + " B" : "";
      std::printf("%-10s %-10s", size.c_str(), row.label);
      const CellFigures& floor = run.figures[s][0];
      for (std::size_t c = 0; c < run.columns.size(); ++c) {
        const CellFigures& cell = run.figures[s][c];
        std::string text = "failed";
        if (cell.ran) {
          text = Fixed(cell.*row.field, row.decimals);
          // The floor gets no ratio to itself, and if it failed the other columns show plain
          // figures.
          if (c > 0 && floor.ran) text += Ratio(cell.*row.field, floor.*row.field);
        }
        std::printf(" %*s", width, text.c_str());
      }
      std::printf("\n");
    }
  }
}

std::string JsonNumber(double value) {
  // JSON has no notation for infinity or NaN.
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

std::string BenchJson(const BenchRun& run, double seconds) {
  std::string json = "{\n  \"seconds_per_cell\": " + JsonNumber(seconds) + ",\n";
  json += "  \"mb\": 1000000,\n  \"columns\": [";
  for (std::size_t c = 0; c < run.columns.size(); ++c) {
    json += (c ? ", " : "") + JsonString(run.columns[c]);
  }
  json += "],\n  \"floor\": \"raw_tcp\",\n  \"results\": [\n";
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    json += "    {\"size\": " + std::to_string(run.sizes[s]);
    const CellFigures& floor = run.figures[s][0];
    for (std::size_t c = 0; c < run.columns.size(); ++c) {
      const CellFigures& cell = run.figures[s][c];
      // The comma can always come first, because the size entry precedes the first column.
      json += ",\n     " + JsonString(run.columns[c]) + ": {";
      json += "\"ok\": " + std::string(cell.ran ? "true" : "false");
      json += ", \"error\": " + (cell.ran ? std::string("null") : JsonString(cell.error));
      json += ", \"frames\": " + std::to_string(cell.frames);
      json += ", \"frames_per_s\": " + JsonNumber(cell.frames_per_second);
      json += ", \"mb_per_s\": " + JsonNumber(cell.megabytes_per_second);
      json += ", \"latency_samples\": " + std::to_string(cell.latency_samples);
      json += ", \"latency_p50_us\": " + JsonNumber(cell.latency_p50_us);
      json += ", \"latency_p99_us\": " + JsonNumber(cell.latency_p99_us);
      json += ", \"ratio_to_raw\": ";
      // All three divisors must be above zero, or the whole ratio object becomes null.
      if (cell.ran && floor.ran && floor.frames_per_second > 0 && floor.latency_p50_us > 0 &&
          floor.latency_p99_us > 0) {
        json +=
            "{\"frames_per_s\": " + JsonNumber(cell.frames_per_second / floor.frames_per_second) +
            ", \"latency_p50\": " + JsonNumber(cell.latency_p50_us / floor.latency_p50_us) +
            ", \"latency_p99\": " + JsonNumber(cell.latency_p99_us / floor.latency_p99_us) + "}";
      } else {
        json += "null";
      }
      json += "}";
    }
    // The last result takes no comma, since JSON allows no trailing one.
    json += s + 1 < run.sizes.size() ? "},\n" : "}\n";
  }
  json += "  ]\n}\n";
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
    // Mode "wb" empties an existing file right away, before anything is measured.
    json_file = std::fopen(options.json_path.c_str(), "wb");
    if (json_file == nullptr) {
      throw RuntimeFailure("cannot write '" + options.json_path + "'");
    }
  }

  std::vector<std::unique_ptr<BenchColumn>> columns;
  // The raw column has to be first: PrintTable and BenchJson take index 0 as the floor.
  columns.push_back(MakeRawTcpColumn());
  columns.push_back(std::make_unique<TypedColumn>());
  columns.push_back(std::make_unique<PlainColumn>());
  // A null result means there is no ZeroMQ column, and the table is simply one column narrower.
  if (auto zeromq = MakeZeroMqColumn()) columns.push_back(std::move(zeromq));

  BenchRun run;
  run.sizes = options.sizes;
  std::vector<std::string> setup_errors;
  for (const auto& column : columns) {
    run.columns.push_back(column->name());
    // A failed Setup does not end the run; the column keeps its place and its cells carry the
    // error.
    setup_errors.push_back(column->Setup());
    if (!setup_errors.back().empty()) {
      std::fprintf(stderr, "bench: %s: %s\n", column->name(), setup_errors.back().c_str());
    }
  }
  bool all_ran = true;
  bool any_stuck = false;
  std::vector<bool> usable(columns.size(), true);
  for (std::size_t c = 0; c < columns.size(); ++c)
    usable[c] = setup_errors[c].empty();
  const std::size_t cells = run.sizes.size() * columns.size();
  std::size_t done = 0;
  for (long long size : run.sizes) {
    std::vector<CellFigures> row;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      ++done;
      std::fprintf(stderr, "bench [%llu/%llu] %-8s %8lld B ... ",
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(cells),
                   columns[c]->name(), size);
      // The progress line has no newline yet, so it is flushed to be visible while the cell runs.
      std::fflush(stderr);
      CellFigures cell;
      if (!usable[c]) {
        // An empty setup error on an unusable column means that it got stuck at an earlier size,
        // and the text says so.
        cell.error =
            setup_errors[c].empty() ? "not used after an earlier failure" : setup_errors[c];
      } else {
        bool stuck = false;
        cell = RunCell(columns[c].get(), static_cast<std::size_t>(size), options.seconds, &stuck);
        if (stuck) {
          // A stuck column is skipped for the remaining sizes, because its missing frames would
          // disturb later cells.
          usable[c] = false;
          any_stuck = true;
        }
      }
      if (cell.ran) {
        std::fprintf(stderr, "%.0f frames/s, p50 %.1f us\n", cell.frames_per_second,
                     cell.latency_p50_us);
      } else {
        std::fprintf(stderr, "failed: %s\n", cell.error.c_str());
        all_ran = false;
      }
      // Failed cells are stored too, so that figures[s][c] lines up with the column names.
      row.push_back(cell);
    }
    run.figures.push_back(row);
  }

  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Columns that failed Setup or got stuck are not shut down here.
    if (usable[c]) columns[c]->Shutdown();
  }
  PrintTable(run);
  if (json_file != nullptr) {
    std::string json = BenchJson(run, options.seconds);
    bool written = std::fwrite(json.data(), 1, json.size(), json_file) == json.size();
    // fclose comes first in the expression so that it runs even after a short write. Its result
    // matters because buffered bytes may reach the disk only then.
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
