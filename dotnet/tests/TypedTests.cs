using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using NUnit.Framework;

namespace Kvlink.Tests
{
    // Typed frames end to end over 127.0.0.1. Every read these tests start in the library is
    // completed before the test ends: Mono does not end a process while one waits.
    [TestFixture]
    public class TypedTests
    {
        private static byte[] Bytes(string text)
        {
            return ContentTests.Bytes(text);
        }

        [Test]
        public void FramesAreFiledByChannelAndNumber()
        {
            TypedClient client;
            byte[] largest = Loopback.Pattern(TypedClient.MaxPayload);
            var sent = new List<Tuple<int, byte[]>> {
                Tuple.Create(0, Bytes("zero-0")), Tuple.Create(1, Bytes("one-0")),
                Tuple.Create(0, new byte[0]),     Tuple.Create(1, Bytes("one-1")),
                Tuple.Create(0, largest),         Tuple.Create(1, Bytes("one-2")),
            };
            TypedServer server = Loopback.TypedPair(out client);
            using (server)
            using (client) {
                foreach (var frame in sent) client.Send(frame.Item1, frame.Item2);
                client.Send(1, Bytes("xx-slice-xx"), 3, 5);
                var numbers = new int[2];
                foreach (var frame in sent) {
                    byte[] got = server.Read(frame.Item1, numbers[frame.Item1]++, Loopback.Patience);
                    Assert.That(got, Is.EqualTo(frame.Item2));
                }
                Assert.That(server.Read(1, 3, Loopback.Patience), Is.EqualTo(Bytes("slice")));
                // Read again: a frame stays readable until the one 20 numbers later is read.
                Assert.That(server.Read(0, 2, Loopback.Patience), Is.EqualTo(largest));
            }
            // And after the server stopped.
            Assert.That(server.Read(1, 0, Loopback.Patience), Is.EqualTo(Bytes("one-0")));
            Assert.That(server.Read(1, 0), Is.EqualTo(Bytes("one-0")));
        }

        // The longest limit is more than one wait of the runtime's monitor takes.
        [TestCase(false, TestName = "Read without a limit waits for a frame sent later")]
        [TestCase(true, TestName = "Read with the longest limit waits for a frame sent later")]
        public void ReadWaitsForAFrameSentLater(bool limited)
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                Thread sender = new Thread(() => {
                    Thread.Sleep(200);
                    client.Send(1, Bytes("late"));
                });
                sender.Start();
                try {
                    byte[] got = limited ? server.Read(1, 0, TimeSpan.MaxValue) : server.Read(1, 0);
                    Assert.That(got, Is.EqualTo(Bytes("late")));
                } finally {
                    sender.Join();
                }
            }
        }

        [Test]
        public void TimeOutLeavesTheChannelUsable()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                Stopwatch clock = Stopwatch.StartNew();
                Assert.Throws<TimeoutException>(() => server.Read(0, 0, TimeSpan.FromMilliseconds(200)));
                Assert.That(clock.Elapsed, Is.LessThan(Loopback.Patience));
                Assert.That(clock.Elapsed, Is.GreaterThanOrEqualTo(TimeSpan.FromMilliseconds(150)));
                client.Send(0, Bytes("first"));
                client.Send(0, Bytes("second"));
                // The read that timed out still waits in the library; its result is taken here.
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Bytes("first")));
                Assert.That(server.Read(0, 1, Loopback.Patience), Is.EqualTo(Bytes("second")));
                Assert.Throws<TimeoutException>(() => server.Read(0, 2, TimeSpan.Zero));
                client.Send(0, Bytes("third"));
                Assert.That(server.Read(0, 2, Loopback.Patience), Is.EqualTo(Bytes("third")));
            }
        }

        [Test]
        public void AWaitingReadCanBeInterrupted()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                Exception ended = null;
                Thread reader = new Thread(() => {
                    try {
                        server.Read(0, 0);
                    } catch (Exception error) {
                        ended = error;
                    }
                });
                reader.Start();
                Loopback.WaitUntil(() => server.WaitingReads().Length > 0, "the library's read");
                reader.Interrupt();
                Assert.That(reader.Join(Loopback.Patience), Is.True);
                Assert.That(ended, Is.TypeOf<ThreadInterruptedException>());
                // The library's wait goes on, and its frame still comes to a later read.
                client.Send(0, Bytes("after"));
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Bytes("after")));
            }
        }

        [Test]
        public void AReadOfAnotherNumberWaitsForTheOneBefore()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                Assert.Throws<TimeoutException>(() => server.Read(1, 1, TimeSpan.FromMilliseconds(50)));
                // Frame 0 is filed, but the library still waits for 1 on this channel.
                client.Send(1, Bytes("zero"));
                Assert.Throws<TimeoutException>(() => server.Read(1, 0, TimeSpan.FromMilliseconds(300)));
                client.Send(1, Bytes("one"));
                Assert.That(server.Read(1, 0, Loopback.Patience), Is.EqualTo(Bytes("zero")));
                Assert.That(server.Read(1, 1, Loopback.Patience), Is.EqualTo(Bytes("one")));
            }
        }

        [Test]
        public void ThreadsReadingOneChannelEachGetTheirFrame()
        {
            TypedClient client;
            var results = new Dictionary<int, byte[]>();
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                var readers = new List<Thread>();
                foreach (int number in new[] { 2, 0, 1 }) {
                    Thread reader = new Thread(() => {
                        byte[] got = server.Read(0, number, Loopback.Patience);
                        lock (results) results[number] = got;
                    });
                    reader.Start();
                    readers.Add(reader);
                }
                Thread.Sleep(100);
                foreach (string payload in new[] { "a", "b", "c" }) client.Send(0, Bytes(payload));
                foreach (Thread reader in readers) Assert.That(reader.Join(Loopback.Patience), Is.True);
            }
            Assert.That(results.Count, Is.EqualTo(3));
            Assert.That(results[0], Is.EqualTo(Bytes("a")));
            Assert.That(results[1], Is.EqualTo(Bytes("b")));
            Assert.That(results[2], Is.EqualTo(Bytes("c")));
        }

        [Test]
        public void ReadIntoTheCallersArray()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                client.Send(0, Bytes("payload"));
                client.Send(0, new byte[0]);
                byte[] destination = Loopback.Pattern(16);
                byte[] before = (byte[])destination.Clone();
                Assert.That(server.Read(0, 0, destination, 4, Loopback.Patience), Is.EqualTo(7));
                Assert.That(new ArraySegment<byte>(destination, 4, 7), Is.EqualTo(Bytes("payload")));
                Assert.That(new ArraySegment<byte>(destination, 0, 4),
                            Is.EqualTo(new ArraySegment<byte>(before, 0, 4)));
                Assert.That(new ArraySegment<byte>(destination, 11, 5),
                            Is.EqualTo(new ArraySegment<byte>(before, 11, 5)));
                Assert.That(server.Read(0, 1, destination, 16, Loopback.Patience), Is.EqualTo(0));

                // Too small: refused, and the frame stays for a read with room.
                client.Send(1, Loopback.Pattern(100));
                var refused = Assert.Throws<ArgumentException>(
                    () => server.Read(1, 0, new byte[99], 0, Loopback.Patience));
                StringAssert.Contains("100 bytes", refused.Message);
                byte[] room = new byte[100];
                Assert.That(server.Read(1, 0, room, 0, Loopback.Patience), Is.EqualTo(100));
                Assert.That(room, Is.EqualTo(Loopback.Pattern(100)));
                Array.Clear(room, 0, room.Length);
                Assert.That(server.Read(1, 0, room), Is.EqualTo(100));
                Assert.That(room, Is.EqualTo(Loopback.Pattern(100)));
            }
        }

        [TestCase(false, TestName = "Reset numbers from zero again")]
        [TestCase(true, TestName = "Clear numbers from zero again")]
        public void ResetNumbersFromZeroAgain(bool clear)
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                client.Send(1, Bytes("before"));
                Assert.That(server.Read(1, 0, Loopback.Patience), Is.EqualTo(Bytes("before")));
                Assert.Throws<TimeoutException>(() => server.Read(1, 1, TimeSpan.FromMilliseconds(100)));
                if (clear) {
                    server.Clear();
                } else {
                    server.Reset();
                }
                client.Send(1, Bytes("after-0"));
                client.Send(1, Bytes("after-1"));
                Assert.That(server.Read(1, 0, Loopback.Patience), Is.EqualTo(Bytes("after-0")));
                Assert.That(server.Read(1, 1, Loopback.Patience), Is.EqualTo(Bytes("after-1")));
            }
        }

        [TestCase(false, TestName = "Reset drops a result nobody took")]
        [TestCase(true, TestName = "Clear drops a result nobody took")]
        public void ResetDropsAResultNobodyTook(bool clear)
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                Assert.Throws<TimeoutException>(() => server.Read(0, 0, TimeSpan.FromMilliseconds(50)));
                client.Send(0, Bytes("old"));
                Loopback.WaitUntil(() => server.WaitingReads().Length == 0, "the library's read");
                if (clear) {
                    server.Clear();
                } else {
                    server.Reset();
                }
                client.Send(0, Bytes("new"));
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Bytes("new")));
            }
        }

        [Test]
        public void AReleasedFrameIsAReadError()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                for (int number = 0; number < 22; ++number) client.Send(0, Loopback.Pattern(8, number));
                for (int number = 0; number < 22; ++number) {
                    Assert.That(server.Read(0, number, Loopback.Patience),
                                Is.EqualTo(Loopback.Pattern(8, number)));
                }
                // Reading 21 released 1; frame 0 stays until a reset.
                var released = Assert.Throws<KvlinkException>(() => server.Read(0, 1, Loopback.Patience));
                Assert.That(released.Operation, Is.EqualTo("Read"));
                Assert.That(released.Result, Is.EqualTo(KvlinkException.E_FAIL));
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Loopback.Pattern(8, 0)));
                Assert.That(server.Read(0, 2, Loopback.Patience), Is.EqualTo(Loopback.Pattern(8, 2)));
            }
        }

        [Test]
        public void ReadArgumentsAreCheckedBeforeTheLibrary()
        {
            TypedServer server = new TypedServer();
            foreach (int channel in new[] { -1, 2 }) {
                Assert.Throws<ArgumentOutOfRangeException>(() => server.Read(channel, 0, TimeSpan.Zero));
            }
            Assert.Throws<ArgumentOutOfRangeException>(
                () => server.Read(0, 0, TimeSpan.FromMilliseconds(-2)));
            Assert.Throws<ArgumentNullException>(() => server.Read(0, 0, null, 0, TimeSpan.Zero));
            Assert.Throws<ArgumentOutOfRangeException>(
                () => server.Read(0, 0, new byte[1], 2, TimeSpan.Zero));
            Assert.That(server.WaitingReads(), Is.Empty, "no read was started");
        }

        [Test]
        public void StopFreesThePort()
        {
            TypedServer server = new TypedServer();
            int port = Loopback.StartOnSomePort(p => server.Start(p));
            using (server) {
                var refused = Assert.Throws<KvlinkException>(() => new TypedServer().Start(port));
                Assert.That(refused.Operation, Is.EqualTo("Start"));
                Assert.That(refused.Result, Is.EqualTo(KvlinkException.E_FAIL));
                var again = Assert.Throws<KvlinkException>(() => server.Start(port));
                Assert.That(again.Operation, Is.EqualTo("Start"));
            }
            using (new TypedServer().Start(port)) {
            }
        }

        [Test]
        public void SendArgumentsAndLimits()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client))
            using (client) {
                var oversized = Assert.Throws<KvlinkException>(
                    () => client.Send(0, new byte[TypedClient.MaxPayload + 1]));
                Assert.That(oversized.Operation, Is.EqualTo("SendTyped"));
                foreach (int type in new[] { -1, 256 }) {
                    Assert.Throws<ArgumentOutOfRangeException>(() => client.Send(type, new byte[1]));
                }
                Assert.Throws<ArgumentNullException>(() => client.Send(0, null));
                Assert.Throws<ArgumentOutOfRangeException>(() => client.Send(0, new byte[2], 1, 2));
                // The connection outlives the refusals.
                client.Send(0, Bytes("after"));
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Bytes("after")));
            }
        }

        [Test]
        public void DisposeAfterDisconnectAndTwiceIsQuiet()
        {
            TypedClient client;
            using (TypedServer server = Loopback.TypedPair(out client)) {
                client.Disconnect();
                client.Dispose();
                client.Dispose();
                // The object stays usable.
                client.Connect();
                client.Send(0, Bytes("again"));
                Assert.That(server.Read(0, 0, Loopback.Patience), Is.EqualTo(Bytes("again")));
                client.Dispose();
            }
        }
    }
}
