// The engine with the process's descriptor table full: a peer waiting in the backlog costs no
// busy cycles and is served once descriptors are free, and a start that cannot make its
// wake-up fails and changes nothing. Linux only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "plain/socket_client.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/posix_faults.h"
#include "transport/messenger.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::DescriptorFiller;
using testing_support::kLoopback;

// A first call on each class used below, made while there is room: UndefinedBehaviorSanitizer
// checks a class's first call by probing memory through a pipe, which a full table refuses.
void CheckTypesWhileThereIsRoom() {
  COstMessenger engine;
  engine.Stop();
  CKvSocketClient client;
  client.Close();
  CKvQVPIPEServer server;
  server.Stop();
}

TEST(DescriptorsRunOutTest, APeerInTheBacklogCostsNoBusyCyclesAndIsServedLater) {
  RecordedMessenger engine;
  const uint16_t port = StartOnFreePort(&engine.messenger);
  ASSERT_NE(0, port);
  engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  const platform::SocketHandle peer = platform::OpenTcpSocket();  // made while there is room
  ASSERT_NE(platform::kInvalidSocket, peer);
  DescriptorFiller filler;
  ASSERT_TRUE(filler.Fill(0));
  ASSERT_TRUE(platform::Connect(peer, platform::ParseIPv4(kLoopback), port));
  platform::SleepMilliseconds(100);  // the listener is readable and every accept fails
  const double cpuBefore = platform::ProcessCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  platform::SleepMilliseconds(1000);
  const double cpu = platform::ProcessCpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  filler.Release();
  // A worker retrying at once would use a whole core; one that waits uses next to nothing.
  EXPECT_LT(cpu, 0.25 * wall) << "the worker spun while no descriptor was free";
  ASSERT_TRUE(engine.recorder.WaitFor(0, EventConnected, 5000).has_value());
  ASSERT_EQ(2, platform::Send(peer, "hi", 2));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return engine.recorder.DataSize(0) == 2; }, 5000));
  platform::CloseSocket(peer);
}

TEST(DescriptorsRunOutTest, AStartWithoutRoomForItsWakeUpFailsAndChangesNothing) {
  struct Case {
    const char* name;
    int32_t port;  // 0: no listener
  };
  CheckTypesWhileThereIsRoom();
  for (const Case& c : {Case{"no listener", 0}, Case{"listening", 1}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<COstMessenger> engine;
    int32_t result = 0;
    uint16_t port = 0;
    if (c.port != 0) port = testing_support::FreePort();
    {
      DescriptorFiller filler;
      ASSERT_TRUE(filler.Fill(1));
      // Made while the table is full too: the engine must not count on what its constructor
      // could not make.
      engine = COstMessenger::Create();
      ASSERT_NE(nullptr, engine);
      result = engine->Start(port);
    }
    MessengerTestPeer peer(engine.get());
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(peer.started());
    EXPECT_FALSE(peer.listening());
    // With room again, the same engine starts.
    EXPECT_EQ(1, engine->Start(port));
    EXPECT_TRUE(peer.started());
    engine->Stop();
  }
}

TEST(DescriptorsRunOutTest, OpenAndServerStartFailWithoutRoomAndWorkLater) {
  CKvSocketClient client;
  CKvQVPIPEServer server;
  const uint16_t port = testing_support::FreePort();
  ASSERT_NE(0, port);
  CheckTypesWhileThereIsRoom();
  {
    DescriptorFiller filler;
    ASSERT_TRUE(filler.Fill(1));
    EXPECT_EQ(E_FAIL, client.Open(kLoopback, port));
    EXPECT_EQ(E_FAIL, server.Start(port));
  }
  ASSERT_EQ(S_OK, server.Start(port));
  ASSERT_EQ(S_OK, client.Open(kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  EXPECT_EQ(S_OK, client.Close());
  server.Stop();
}

}  // namespace
}  // namespace kvlink
