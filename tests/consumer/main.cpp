// A host built against the installed kvlink, as a user's project is: typed frames from a
// client to a server on 127.0.0.1, read back by channel and number, and a content round trip.
#include <kvlink.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int failures = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    ++failures;
    std::fprintf(stderr, "consumer: failed: %s\n", what);
  }
}

std::vector<unsigned char> Pattern(std::size_t count, unsigned seed) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xff);
  return bytes;
}

// Another test may hold a port, so walk from a random one until Start succeeds. The ports lie
// in 20000-31999, below every ephemeral range, so no outgoing connection takes one first.
IKvQVPIPEServer* StartServer(uint16_t* port) {
  std::random_device random;
  const unsigned first = random() % 12000;
  for (unsigned attempt = 0; attempt < 50; ++attempt) {
    IKvQVPIPEServer* server = CreateQVPIPEServer();
    if (server == nullptr) return nullptr;
    *port = static_cast<uint16_t>(20000 + (first + attempt * 131) % 12000);
    if (server->Start(*port) == S_OK) return server;
    server->Stop();
  }
  return nullptr;
}

struct Frame {
  uint8_t type;
  std::vector<unsigned char> payload;
};

void TypedFramesRoundTrip() {
  uint16_t port = 0;
  IKvQVPIPEServer* server = StartServer(&port);
  Check(server != nullptr, "a typed server starts on 127.0.0.1");
  IKvQVPIPEClient* client = CreateQVPIPEClient();
  Check(client != nullptr, "CreateQVPIPEClient makes a client");
  if (server == nullptr || client == nullptr) return;
  Check(client->Open("127.0.0.1", port) == S_OK, "client Open");
  Check(client->Connect() == S_OK, "client Connect");

  const Frame frames[] = {{1, Pattern(5, 1)}, {0, Pattern(300, 2)}, {1, Pattern(65536, 3)}};
  for (const Frame& frame : frames) {
    Check(client->SendTyped(frame.type, frame.payload.data(),
                            static_cast<int32_t>(frame.payload.size())) == S_OK,
          "SendTyped");
  }

  // Each channel numbers its frames from 0 in the order they were sent.
  int32_t nextSequence[2] = {0, 0};
  std::vector<unsigned char> destination(KVLINK_MAX_PAYLOAD);
  for (const Frame& frame : frames) {
    int32_t length = -1;
    const int32_t channel = frame.type;
    const int32_t sequence = nextSequence[channel]++;
    Check(server->Read(channel, sequence, destination.data(), &length) == S_OK, "Read");
    Check(length == static_cast<int32_t>(frame.payload.size()), "Read gives the sent length");
    Check(length >= 0 && std::memcmp(destination.data(), frame.payload.data(),
                                     static_cast<std::size_t>(length)) == 0,
          "Read gives the sent bytes");
  }
  Check(client->Disconnect() == S_OK, "client Disconnect");
  Check(server->Stop() == S_OK, "server Stop");
}

void ContentRoundTrip() {
  IKvContent* content = CreateContent();
  Check(content != nullptr, "CreateContent makes a content object");
  if (content == nullptr) return;
  const std::string text = "held by the installed library";
  Check(content->SetData(static_cast<int32_t>(text.size()), text.data()) == S_OK, "SetData");
  std::string out(text.size(), '\0');
  Check(content->GetData(nullptr, &out[0]) == S_OK, "GetData");
  Check(out == text, "GetData gives the bytes of SetData");
}

}  // namespace

int main() {
  ContentRoundTrip();
  TypedFramesRoundTrip();
  if (failures != 0) return 1;
  std::printf("consumer: typed frames and content round trip through the installed kvlink\n");
  return 0;
}
