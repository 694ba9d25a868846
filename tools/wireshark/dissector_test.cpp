// Runs Debian's tshark with kvlink.lua over pcap files made from the bytes that the library's
// clients sent to a raw listener on 127.0.0.1, cut into TCP segments chosen here, and checks
// the dissected fields with `tshark -T fields`.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boundary/kvlink.h"
#include "testing/loopback.h"
#include "testing/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kvlink::testing_support::Hex;
using kvlink::testing_support::kLoopback;
using kvlink::testing_support::LoopbackListener;
using kvlink::testing_support::PatternBytes;
using kvlink::testing_support::RawPeer;
using kvlink::testing_support::Text;

constexpr int kWaitMs = 10000;

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::string HexText(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The bytes a client put on the wire, read off a raw listener; `send` sends the frames through
// the connected client and returns how many bytes they make on the wire.
template <typename Client, typename Send>
Bytes WireBytes(Client* client, Send send) {
  LoopbackListener listener;
  EXPECT_TRUE(listener.ok());
  EXPECT_EQ(S_OK, client->Open(kLoopback, listener.port()));
  EXPECT_EQ(S_OK, client->Connect());
  RawPeer peer(listener.AcceptWithin(kWaitMs));
  EXPECT_TRUE(peer.connected());
  const std::size_t total = send(client);
  Bytes wire = peer.Receive(total, kWaitMs);
  EXPECT_EQ(total, wire.size());
  EXPECT_EQ(S_OK, client->Disconnect());
  return wire;
}

// What a typed client sends for these frames.
Bytes TypedWireBytes(const std::vector<std::pair<uint8_t, Bytes>>& frames) {
  return WireBytes(CreateQVPIPEClient(), [&frames](IKvQVPIPEClient* client) {
    std::size_t total = 0;
    for (const auto& frame : frames) {
      EXPECT_EQ(S_OK, client->SendTyped(frame.first, frame.second.data(),
                                        static_cast<int32_t>(frame.second.size())));
      total += frame.second.size() + 12;
    }
    return total;
  });
}

// The same for a socket client's plain frames.
Bytes PlainWireBytes(const std::vector<Bytes>& payloads) {
  IKvSocketClient* client = CreateSocketClient();
  Bytes wire = WireBytes(client, [&payloads](IKvSocketClient* connected) {
    std::size_t total = 0;
    for (const Bytes& payload : payloads) {
      EXPECT_EQ(S_OK, connected->Send(payload.data(), static_cast<int32_t>(payload.size())));
      total += payload.size() + 7;
    }
    return total;
  });
  EXPECT_EQ(S_OK, client->Close());
  return wire;
}

// A classic pcap file of Ethernet frames carrying IPv4/TCP between 127.0.0.1 ports, as a
// capture on Linux's loopback interface records them.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : out_(path, std::ios::binary) {
    Put32(0xa1b2c3d4u);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(262144);
    Put32(1);  // Ethernet
  }

  // Opens a connection with a handshake; returns its index for Segment.
  int Open(uint16_t clientPort, uint16_t serverPort) {
    streams_.push_back(Stream{clientPort, serverPort, 1000, 5000});
    const int index = static_cast<int>(streams_.size()) - 1;
    Stream& s = streams_.back();
    Packet(s.client, s.server, s.clientSeq - 1, 0, kSyn, {});
    Packet(s.server, s.client, s.serverSeq - 1, s.clientSeq, kSyn | kAck, {});
    Packet(s.client, s.server, s.clientSeq, s.serverSeq, kAck, {});
    return index;
  }

  // One segment from the client to the server.
  void Segment(int stream, const Bytes& payload) {
    Stream& s = streams_[static_cast<std::size_t>(stream)];
    Packet(s.client, s.server, s.clientSeq, s.serverSeq, kAck | kPsh, payload);
    s.clientSeq += static_cast<uint32_t>(payload.size());
  }

  // The payload cut into segments of at most `piece` bytes; returns how many.
  int Segments(int stream, const Bytes& payload, std::size_t piece) {
    int count = 0;
    for (std::size_t at = 0; at < payload.size(); at += piece, ++count) {
      Segment(stream, Slice(payload, at, std::min(piece, payload.size() - at)));
    }
    return count;
  }

  int packets() const { return packets_; }

  bool Close() {
    out_.close();
    return !out_.fail();
  }

 private:
  struct Stream {
    uint16_t client;
    uint16_t server;
    uint32_t clientSeq;
    uint32_t serverSeq;
  };
  static constexpr uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

  void Put16(uint16_t value) { out_.write(reinterpret_cast<const char*>(&value), 2); }
  void Put32(uint32_t value) { out_.write(reinterpret_cast<const char*>(&value), 4); }

  static void Store16(Bytes& to, std::size_t at, uint32_t value) {
    to[at] = static_cast<unsigned char>(value >> 8);
    to[at + 1] = static_cast<unsigned char>(value);
  }
  static void Store32(Bytes& to, std::size_t at, uint32_t value) {
    Store16(to, at, value >> 16);
    Store16(to, at + 2, value & 0xffff);
  }
  static uint16_t Checksum(const Bytes& bytes, std::size_t from, std::size_t count, uint32_t sum) {
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      sum += static_cast<uint32_t>(bytes[from + i] << 8 | bytes[from + i + 1]);
    }
    if (count % 2 != 0) sum += static_cast<uint32_t>(bytes[from + count - 1] << 8);
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  void Packet(uint16_t from, uint16_t to, uint32_t seq, uint32_t ack, uint8_t flags,
              const Bytes& payload) {
    constexpr std::size_t kEthernet = 14, kIp = 20, kTcp = 20;
    const uint32_t loopback = 0x7f000001u;
    Bytes packet(kEthernet + kIp + kTcp + payload.size(), 0);
    Store16(packet, 12, 0x0800);
    const std::size_t ip = kEthernet;
    packet[ip] = 0x45;
    Store16(packet, ip + 2, static_cast<uint32_t>(kIp + kTcp + payload.size()));
    Store16(packet, ip + 4, static_cast<uint32_t>(packets_ & 0xffff));
    Store16(packet, ip + 6, 0x4000);  // don't fragment
    packet[ip + 8] = 64;
    packet[ip + 9] = 6;  // TCP
    Store32(packet, ip + 12, loopback);
    Store32(packet, ip + 16, loopback);
    Store16(packet, ip + 10, Checksum(packet, ip, kIp, 0));
    const std::size_t tcp = ip + kIp;
    Store16(packet, tcp, from);
    Store16(packet, tcp + 2, to);
    Store32(packet, tcp + 4, seq);
    Store32(packet, tcp + 8, ack);
    packet[tcp + 12] = 5 << 4;
    packet[tcp + 13] = flags;
    Store16(packet, tcp + 14, 65535);
    std::copy(payload.begin(), payload.end(), packet.begin() + kEthernet + kIp + kTcp);
    const uint32_t pseudo = (loopback >> 16) * 2 + (loopback & 0xffff) * 2 + 6 +
                            static_cast<uint32_t>(kTcp + payload.size());
    Store16(packet, tcp + 16, Checksum(packet, tcp, kTcp + payload.size(), pseudo));
    ++packets_;
    Put32(1766390400u + static_cast<uint32_t>(packets_ / 1000));
    Put32(static_cast<uint32_t>(packets_ % 1000) * 1000);
    Put32(static_cast<uint32_t>(packet.size()));
    Put32(static_cast<uint32_t>(packet.size()));
    out_.write(reinterpret_cast<const char*>(packet.data()),
               static_cast<std::streamsize>(packet.size()));
  }

  std::ofstream out_;
  std::vector<Stream> streams_;
  int packets_ = 0;
};

// One line of `tshark -T fields` per packet, each field's occurrences joined by commas.
struct Row {
  std::map<std::string, std::string> fields;
  const std::string& operator[](const std::string& name) const { return fields.at(name); }
};

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tshark is not installed (Debian package tshark, which `make deps` "
                      "installs); the dissector is not tested";
    }
    char pattern[] = "/tmp/kvlink-dissector-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }

  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
    if (HasFailure()) std::fprintf(stderr, "captures kept in %s\n", dir_.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs tshark over the capture, with HOME in the scratch folder so that no plugin of the
  // user's joins in; returns one row per packet, keyed by field name.
  std::vector<Row> Dissect(const std::string& capture, const std::vector<std::string>& fields,
                           const std::string& options = "") {
    std::string command =
        "HOME='" + dir_ +
        "' tshark -n -X lua_script:'" KVLINK_DISSECTOR "' -o tcp.desegment_tcp_streams:TRUE -r '" +
        capture + "' -T fields -E separator=/t -E occurrence=a -E aggregator=, " + options;
    for (const std::string& field : fields)
      command += " -e " + field;
    command += " 2>'" + Path("tshark.err") + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::string output;
    char chunk[65536];
    for (std::size_t got; pipe != nullptr && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      output.append(chunk, got);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    std::ifstream errors(Path("tshark.err"));
    std::stringstream errorText;
    errorText << errors.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n"
                                                               << errorText.str();
    // Lua errors show on stderr or in the tree, never in the exit status.
    EXPECT_EQ(std::string::npos, errorText.str().find("Lua")) << errorText.str();
    std::vector<Row> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Row row;
      std::istringstream cells(line);
      for (const std::string& field : fields) {
        std::string cell;
        std::getline(cells, cell, '\t');
        row.fields[field] = cell;
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::string dir_;
};

// Values of one field from packet `first` on (the handshake has TCP's own expert items),
// skipping packets where it is absent.
std::vector<std::string> Column(const std::vector<Row>& rows, const std::string& field,
                                int first = 4) {
  std::vector<std::string> out;
  for (std::size_t i = static_cast<std::size_t>(first - 1); i < rows.size(); ++i) {
    if (!rows[i][field].empty()) out.push_back(rows[i][field]);
  }
  return out;
}

std::vector<std::string> Split(const std::string& joined) {
  std::vector<std::string> out;
  std::istringstream cells(joined);
  for (std::string cell; std::getline(cells, cell, ',');)
    out.push_back(cell);
  return out;
}

// The one row whose packet has this number (tshark numbers packets from 1).
const Row& Packet(const std::vector<Row>& rows, int number) {
  return rows.at(static_cast<std::size_t>(number - 1));
}

TEST_F(DissectorTest, TypedFramesFromTheClientAreFoundOnAnyPortAndReassembled) {
  const Bytes large = PatternBytes(6000, 7);
  const Bytes wire =
      TypedWireBytes({{1, Text("abc")}, {0, Bytes()}, {0, large}, {1, Text("tail")}});
  ASSERT_EQ(15u + 12u + 6012u + 16u, wire.size());
  // The library's own bytes: the first frame is exactly the documented example.
  EXPECT_EQ(Hex("00 05 00 00 00 0D 01 00 00 00 03 61 62 63 24"), Slice(wire, 0, 15));

  PcapWriter pcap(Path("typed.pcap"));
  const int stream = pcap.Open(41000, 33333);  // a port nothing else claims
  pcap.Segment(stream, Slice(wire, 0, 27));    // two frames in one segment
  const int firstPiece = pcap.packets() + 1;
  const int pieces = pcap.Segments(stream, Slice(wire, 27, 6012), 100);
  const int largeDone = pcap.packets();
  pcap.Segment(stream, Slice(wire, 6039, 5));  // the last frame cut inside its header
  pcap.Segment(stream, Slice(wire, 6044, 11));
  const int last = pcap.packets();
  // A stream that opens with 7 bytes of a typed frame, which could begin a plain frame too.
  const int second = pcap.Open(41001, 33334);
  pcap.Segment(second, Slice(wire, 6039, 7));
  pcap.Segment(second, Slice(wire, 6046, 9));
  ASSERT_TRUE(pcap.Close());
  ASSERT_EQ(61, pieces);

  const std::vector<Row> rows =
      Dissect(Path("typed.pcap"),
              {"frame.number", "kvlink.typed.magic", "kvlink.typed.frame_length",
               "kvlink.typed.type", "kvlink.typed.payload_length", "kvlink.typed.payload",
               "kvlink.typed.terminator", "kvlink.plain.payload_length", "data.len",
               "tcp.segment.count", "_ws.expert.message", "_ws.col.Protocol", "_ws.col.Info"});
  ASSERT_EQ(static_cast<std::size_t>(pcap.packets()), rows.size());

  const Row& both = Packet(rows, 4);
  EXPECT_EQ("0x0005,0x0005", both["kvlink.typed.magic"]);
  EXPECT_EQ("13,10", both["kvlink.typed.frame_length"]);
  EXPECT_EQ("1,0", both["kvlink.typed.type"]);
  EXPECT_EQ("3,0", both["kvlink.typed.payload_length"]);
  EXPECT_EQ("616263", both["kvlink.typed.payload"]);
  EXPECT_EQ("0x24,0x24", both["kvlink.typed.terminator"]);
  EXPECT_EQ("3", both["data.len"]);  // the payload is handed to the data dissector
  EXPECT_EQ("KVLINK", both["_ws.col.Protocol"]);
  // The frames' summary in its own place, not appended to TCP's ports, flags and numbers.
  EXPECT_EQ("Typed type=1 len=3, Typed type=0 len=0", both["_ws.col.Info"]);

  // The 6012-byte frame shows once, in the segment that completes it, built from all 61.
  for (int number = firstPiece; number < largeDone; ++number) {
    EXPECT_EQ("", Packet(rows, number)["kvlink.typed.type"]) << "packet " << number;
  }
  const Row& largeRow = Packet(rows, largeDone);
  EXPECT_EQ("0", largeRow["kvlink.typed.type"]);
  EXPECT_EQ("6010", largeRow["kvlink.typed.frame_length"]);
  EXPECT_EQ("6000", largeRow["kvlink.typed.payload_length"]);
  EXPECT_EQ(HexText(large), largeRow["kvlink.typed.payload"]);
  EXPECT_EQ("61", largeRow["tcp.segment.count"]);
  EXPECT_EQ("Typed type=0 len=6000", largeRow["_ws.col.Info"]);

  EXPECT_EQ("", Packet(rows, last - 1)["kvlink.typed.type"]);
  EXPECT_EQ("1", Packet(rows, last)["kvlink.typed.type"]);
  EXPECT_EQ(HexText(Text("tail")), Packet(rows, last)["kvlink.typed.payload"]);

  EXPECT_EQ("", Packet(rows, pcap.packets() - 1)["kvlink.typed.type"]);
  EXPECT_EQ("1", Packet(rows, pcap.packets())["kvlink.typed.type"]);
  EXPECT_EQ(HexText(Text("tail")), Packet(rows, pcap.packets())["kvlink.typed.payload"]);

  EXPECT_EQ((std::vector<std::string>{"3,0", "6000", "4", "4"}),
            Column(rows, "kvlink.typed.payload_length"));
  for (int number = 4; number <= last; ++number) {
    EXPECT_EQ("", Packet(rows, number)["_ws.expert.message"]) << "packet " << number;
  }
  EXPECT_EQ("", Packet(rows, pcap.packets())["_ws.expert.message"]);
  EXPECT_TRUE(Column(rows, "kvlink.plain.payload_length").empty());
}

TEST_F(DissectorTest, PlainFramesFromTheClientDecodeAsByPortAndByHeuristic) {
  const Bytes large = PatternBytes(5000, 3);
  const Bytes wire = PlainWireBytes({Text("abc"), Bytes(), large, Text("end")});
  ASSERT_EQ(10u + 7u + 5007u + 10u, wire.size());
  EXPECT_EQ(Hex("00 05 00 00 00 03 61 62 63 24 00 05 00 00 00 00 24"), Slice(wire, 0, 17));

  PcapWriter pcap(Path("plain.pcap"));
  const int stream = pcap.Open(42000, 5555);
  pcap.Segment(stream, Slice(wire, 0, 20));  // two frames and 3 bytes of the third
  const int pieces = pcap.Segments(stream, Slice(wire, 20, 5004), 100);
  const int largeDone = pcap.packets();
  pcap.Segment(stream, Slice(wire, 5024, 10));
  ASSERT_TRUE(pcap.Close());
  ASSERT_EQ(51, pieces);

  const std::vector<std::string> fields = {"kvlink.plain.magic",   "kvlink.plain.payload_length",
                                           "kvlink.plain.payload", "kvlink.plain.terminator",
                                           "tcp.segment.count",    "_ws.expert.message",
                                           "kvlink.typed.type"};
  // With the heuristic off, only Decode As by port finds the frames; then with the heuristic.
  for (const std::string& options :
       {std::string("--disable-heuristic kvlink_tcp -d tcp.port==5555,kvlink"), std::string()}) {
    SCOPED_TRACE(options);
    const std::vector<Row> rows = Dissect(Path("plain.pcap"), fields, options);
    ASSERT_EQ(static_cast<std::size_t>(pcap.packets()), rows.size());
    const Row& first = Packet(rows, 4);
    EXPECT_EQ("0x0005,0x0005", first["kvlink.plain.magic"]);
    EXPECT_EQ("3,0", first["kvlink.plain.payload_length"]);
    EXPECT_EQ("616263", first["kvlink.plain.payload"]);
    EXPECT_EQ("0x24,0x24", first["kvlink.plain.terminator"]);
    const Row& largeRow = Packet(rows, largeDone);
    EXPECT_EQ("5000", largeRow["kvlink.plain.payload_length"]);
    EXPECT_EQ(HexText(large), largeRow["kvlink.plain.payload"]);
    EXPECT_EQ("52", largeRow["tcp.segment.count"]);  // the first segment's tail and 51 more
    EXPECT_EQ((std::vector<std::string>{"3,0", "5000", "3"}),
              Column(rows, "kvlink.plain.payload_length"));
    EXPECT_TRUE(Column(rows, "_ws.expert.message").empty());
    EXPECT_TRUE(Column(rows, "kvlink.typed.type").empty());
  }
  // Neither heuristic nor port: nothing is taken for kvlink.
  const std::vector<Row> rows =
      Dissect(Path("plain.pcap"), fields, "--disable-heuristic kvlink_tcp");
  EXPECT_TRUE(Column(rows, "kvlink.plain.payload_length").empty());
}

// A bad segment after a good frame, then a good frame in a segment of its own: the server
// rejects (or, for warnings, takes) the bad one and starts afresh at the next delivery.
// Wireshark's expert severities and groups, as tshark prints them (PI_ERROR, PI_MALFORMED, ...).
constexpr const char* kError = "8388608";
constexpr const char* kWarning = "6291456";
constexpr const char* kMalformed = "117440512";
constexpr const char* kProtocol = "150994944";

struct MalformedCase {
  const char* name;
  bool typed;
  const char* badSegment;  // hex
  const char* expert;      // words of the expert message that must appear
  const char* severity;    // of every expert item in the bad segment
  const char* group;
  const char* payload;  // hex of the payload still shown for the bad frame, if any
  bool dropped;         // bytes are shown as dropped by the server
};

const MalformedCase kMalformedCases[] = {
    {"typed wrong magic", true, "00 06 00 00 00 0D 01 00 00 00 03 61 62 63 24",
     "Wrong magic 0x0006", kError, kMalformed, "", true},
    {"typed frame length below 10", true, "00 05 00 00 00 05 01 00 00 00 00 24",
     "Frame length 5 is below 10", kError, kMalformed, "", true},
    {"typed negative payload length", true, "00 05 00 00 00 0D 01 FF FF FF FD 61 62 63 24",
     "Payload length -3 is negative", kError, kMalformed, "", true},
    {"typed payload past the frame", true, "00 05 00 00 00 0D 01 00 00 00 09 61 62 63 24",
     "exceeds frame length - 10", kError, kMalformed, "", true},
    {"typed frame larger than the server's buffer", true,
     "00 05 00 7E 90 00 01 00 7E 8F F6 61 62 63 24", "does not fit the server", kError, kMalformed,
     "", true},
    {"typed wrong terminator", true, "00 05 00 00 00 0D 01 00 00 00 03 61 62 63 2A",
     "the typed server files the frame all the same", kWarning, kMalformed, "616263", false},
    {"typed payload length below frame length - 10", true,
     "00 05 00 00 00 0D 01 00 00 00 02 61 62 63 24", "the server files only 2 bytes", kWarning,
     kProtocol, "6162", false},
    {"typed type 2", true, "00 05 00 00 00 0D 02 00 00 00 03 61 62 63 24",
     "Type 2 is neither 0 nor 1", kWarning, kProtocol, "616263", false},
    {"plain wrong magic", false, "05 00 00 00 00 03 61 62 63 24", "Wrong magic 0x0500", kError,
     kMalformed, "", true},
    // The good frame behind the bad terminator goes with it.
    {"plain wrong terminator", false, "00 05 00 00 00 03 61 62 63 2A 00 05 00 00 00 01 7A 24",
     "Terminator is 0x2a, not 0x24", kError, kMalformed, "616263", true},
    {"plain frame larger than the server's buffer", false, "00 05 7F FF FF FF 61 62 63",
     "does not fit the server", kError, kMalformed, "", true},
};

TEST_F(DissectorTest, MalformedFramesAreMarkedByTheServersRules) {
  const Bytes typedGood = TypedWireBytes({{0, Text("good")}});
  const Bytes plainGood = PlainWireBytes({Text("good")});
  PcapWriter pcap(Path("malformed.pcap"));
  std::vector<int> badPackets;
  uint16_t port = 30000;
  for (const MalformedCase& c : kMalformedCases) {
    const int stream = pcap.Open(static_cast<uint16_t>(port + 1000), port);
    ++port;
    const Bytes& good = c.typed ? typedGood : plainGood;
    pcap.Segment(stream, good);
    pcap.Segment(stream, Hex(c.badSegment));
    badPackets.push_back(pcap.packets());
    pcap.Segment(stream, good);
  }
  ASSERT_TRUE(pcap.Close());

  const std::vector<Row> rows = Dissect(
      Path("malformed.pcap"), {"kvlink.typed.payload", "kvlink.plain.payload", "kvlink.dropped",
                               "_ws.expert.message", "_ws.expert.severity", "_ws.expert.group"});
  ASSERT_EQ(static_cast<std::size_t>(pcap.packets()), rows.size());
  const std::string goodHex = HexText(Text("good"));
  for (std::size_t i = 0; i < std::size(kMalformedCases); ++i) {
    const MalformedCase& c = kMalformedCases[i];
    SCOPED_TRACE(c.name);
    const std::string payload = c.typed ? "kvlink.typed.payload" : "kvlink.plain.payload";
    const Row& before = Packet(rows, badPackets[i] - 1);
    const Row& bad = Packet(rows, badPackets[i]);
    const Row& after = Packet(rows, badPackets[i] + 1);
    EXPECT_EQ(goodHex, before[payload]);
    EXPECT_EQ("", before["_ws.expert.message"]);
    EXPECT_NE(std::string::npos, bad["_ws.expert.message"].find(c.expert))
        << bad["_ws.expert.message"];
    for (const std::string& severity : Split(bad["_ws.expert.severity"])) {
      EXPECT_EQ(c.severity, severity);
    }
    for (const std::string& group : Split(bad["_ws.expert.group"]))
      EXPECT_EQ(c.group, group);
    EXPECT_EQ(c.payload, bad[payload]);
    EXPECT_EQ(c.dropped, !bad["kvlink.dropped"].empty()) << bad["kvlink.dropped"];
    // The next segment starts afresh, as the server's next delivery does.
    EXPECT_EQ(goodHex, after[payload]);
    EXPECT_EQ("", after["_ws.expert.message"]);
  }
}

// The client refuses a payload above one block, so this frame is written here; the server
// would consume it without filing it.
TEST_F(DissectorTest, ATypedPayloadLargerThanABlockIsAWarningAcrossManySegments) {
  const int32_t payload = KVLINK_MAX_PAYLOAD + 1;
  const Bytes frame =
      kvlink::wire::TypedFrame(1, PatternBytes(static_cast<std::size_t>(payload), 5));
  const Bytes good = TypedWireBytes({{1, Text("next")}});
  PcapWriter pcap(Path("block.pcap"));
  const int stream = pcap.Open(41002, 33335);
  const int pieces = pcap.Segments(stream, frame, 65483);  // the loopback interface's MSS
  const int done = pcap.packets();
  pcap.Segment(stream, good);
  ASSERT_TRUE(pcap.Close());
  ASSERT_EQ(17, pieces);

  const std::vector<Row> rows =
      Dissect(Path("block.pcap"), {"kvlink.typed.payload_length", "kvlink.typed.frame_length",
                                   "data.len", "tcp.segment.count", "_ws.expert.message"});
  ASSERT_EQ(static_cast<std::size_t>(pcap.packets()), rows.size());
  const Row& large = Packet(rows, done);
  EXPECT_EQ("1048577", large["kvlink.typed.payload_length"]);
  EXPECT_EQ("1048587", large["kvlink.typed.frame_length"]);
  EXPECT_EQ("1048577", large["data.len"]);
  EXPECT_EQ("17", large["tcp.segment.count"]);
  EXPECT_NE(std::string::npos, large["_ws.expert.message"].find("larger than a block"))
      << large["_ws.expert.message"];
  EXPECT_EQ("4", Packet(rows, done + 1)["kvlink.typed.payload_length"]);
  EXPECT_EQ("", Packet(rows, done + 1)["_ws.expert.message"]);
}

// A stream that opens with a malformed frame cannot tell its format; the preference fixes it.
TEST_F(DissectorTest, AFixedFormatJudgesAStreamThatOpensMalformed) {
  const Bytes good = PlainWireBytes({Text("good")});
  PcapWriter pcap(Path("fixed.pcap"));
  const int stream = pcap.Open(42001, 5556);
  pcap.Segment(stream, Hex("00 05 00 00 00 05 61 62 63 64 65 2A"));
  pcap.Segment(stream, good);
  ASSERT_TRUE(pcap.Close());
  const std::vector<std::string> fields = {"kvlink.plain.payload", "kvlink.plain.terminator",
                                           "kvlink.dropped", "_ws.expert.message"};

  const std::vector<Row> automatic =
      Dissect(Path("fixed.pcap"), fields, "-d tcp.port==5556,kvlink");
  ASSERT_EQ(5u, automatic.size());
  EXPECT_NE(std::string::npos,
            Packet(automatic, 4)["_ws.expert.message"].find("Lengths fit neither format"));
  EXPECT_EQ("", Packet(automatic, 4)["kvlink.plain.payload"]);

  const std::vector<Row> fixed =
      Dissect(Path("fixed.pcap"), fields, "-d tcp.port==5556,kvlink -o kvlink.format:plain");
  ASSERT_EQ(5u, fixed.size());
  EXPECT_EQ("6162636465", Packet(fixed, 4)["kvlink.plain.payload"]);
  EXPECT_EQ("0x2a", Packet(fixed, 4)["kvlink.plain.terminator"]);
  EXPECT_NE(std::string::npos,
            Packet(fixed, 4)["_ws.expert.message"].find("Terminator is 0x2a, not 0x24"));
  EXPECT_EQ(HexText(Text("good")), Packet(fixed, 5)["kvlink.plain.payload"]);
  EXPECT_EQ("", Packet(fixed, 5)["_ws.expert.message"]);
}

}  // namespace
