using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Kvlink.Tests
{
    [TestFixture]
    public class PlainTests
    {
        private class Failure : Exception
        {
            public Failure(string message) : base(message) { }
        }

        private static byte[] Bytes(string text)
        {
            return ContentTests.Bytes(text);
        }

        // Collects payloads and the threads they came on.
        private sealed class Received
        {
            private readonly List<byte[]> payloads_ = new List<byte[]>();  // guarded by payloads_
            public readonly HashSet<int> Threads = new HashSet<int>();      // guarded by payloads_

            public void Add(byte[] payload)
            {
                lock (payloads_) {
                    payloads_.Add(payload);
                    Threads.Add(Thread.CurrentThread.ManagedThreadId);
                }
            }

            public List<byte[]> WaitFor(int count)
            {
                Loopback.WaitUntil(() => {
                    lock (payloads_) return payloads_.Count >= count;
                }, count + " payloads");
                lock (payloads_) return new List<byte[]>(payloads_);
            }
        }

        [Test]
        public void TheHandlerGetsEachPayloadOnTheEngineThread()
        {
            var received = new Received();
            SocketServer server = new SocketServer(received.Add);
            int port = Loopback.StartOnSomePort(p => server.Start(p));
            var sent = new List<byte[]> {
                Bytes("one"), new byte[0], Loopback.Pattern(2 << 20), Bytes("last"),
            };
            using (server)
            using (SocketClient client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                foreach (byte[] payload in sent) client.Send(payload);
                client.Send(Bytes("--slice--"), 2, 5);
                Assert.That(received.WaitFor(5), Is.EqualTo(new List<byte[]>(sent) { Bytes("slice") }));
            }
            lock (received) {
                Assert.That(received.Threads, Has.No.Member(Thread.CurrentThread.ManagedThreadId));
            }
        }

        private static IEnumerable<TestCaseData> HandlerFailures()
        {
            yield return new TestCaseData("invalid", typeof(InvalidOperationException));
            yield return new TestCaseData("own", typeof(Failure));
            yield return new TestCaseData("null", typeof(NullReferenceException));
            // Stop of its own server from inside is refused before the library, which would fail.
            yield return new TestCaseData("stop", typeof(InvalidOperationException));
        }

        [TestCaseSource("HandlerFailures")]
        public void AHandlersExceptionReachesTheEventAndTheServerGoesOn(string kind, Type expected)
        {
            var received = new Received();
            var failures = new List<HandlerFailedEventArgs>();
            var failureThreads = new List<int>();
            SocketServer server = new SocketServer();
            server.HandlerFailed += (sender, failure) => {
                Assert.That(sender, Is.SameAs(server));
                lock (failures) {
                    failures.Add(failure);
                    failureThreads.Add(Thread.CurrentThread.ManagedThreadId);
                }
            };
            Action<byte[]> handler = payload => {
                received.Add(payload);
                if (System.Text.Encoding.ASCII.GetString(payload) != "raise") return;
                switch (kind) {
                    case "invalid": throw new InvalidOperationException("bad payload");
                    case "own": throw new Failure("the host's own");
                    case "null": object none = null; none.GetHashCode(); break;
                    case "stop": server.Stop(); break;
                }
            };
            int port = Loopback.StartOnSomePort(p => server.Start(p, handler));
            using (server)
            using (SocketClient client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                foreach (string payload in new[] { "before", "raise", "after" }) {
                    client.Send(Bytes(payload));
                }
                var got = received.WaitFor(3);
                Assert.That(got, Is.EqualTo(new[] { Bytes("before"), Bytes("raise"), Bytes("after") }));
            }
            lock (failures) {
                Assert.That(failures.Count, Is.EqualTo(1));
                Assert.That(failures[0].Exception, Is.TypeOf(expected));
                Assert.That(failures[0].Payload, Is.EqualTo(Bytes("raise")));
                Assert.That(failureThreads[0], Is.Not.EqualTo(Thread.CurrentThread.ManagedThreadId));
            }
        }

        [Test]
        public void WithoutASubscriberOrWithAFailingOneTheFailureGoesToStandardError()
        {
            TextWriter original = Console.Error;
            var captured = new StringWriter();
            Console.SetError(TextWriter.Synchronized(captured));
            try {
                var received = new Received();
                foreach (bool subscribe in new[] { false, true }) {
                    SocketServer server = new SocketServer(payload => {
                        received.Add(payload);
                        throw new Failure("handler failure " + subscribe);
                    });
                    if (subscribe) {
                        server.HandlerFailed += (sender, failure) => {
                            throw new Failure("subscriber failure");
                        };
                    }
                    int port = Loopback.StartOnSomePort(p => server.Start(p));
                    using (server)
                    using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                        client.Send(Bytes("one"));
                        client.Send(Bytes("two"));
                        received.WaitFor(subscribe ? 4 : 2);
                    }
                }
            } finally {
                Console.SetError(original);
            }
            string text = captured.ToString();
            StringAssert.Contains("handler failure False", text);
            StringAssert.Contains("subscriber failure", text);
            StringAssert.DoesNotContain("handler failure True", text);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static WeakReference StartForgotten(Received received, out int port)
        {
            SocketServer server = new SocketServer(payload => received.Add(payload));
            port = Loopback.StartOnSomePort(p => server.Start(p));
            return new WeakReference(server);
        }

        [Test]
        public void TheHandlerOutlivesTheHostsReferences()
        {
            var received = new Received();
            int port;
            WeakReference server = StartForgotten(received, out port);
            for (int i = 0; i < 3; ++i) {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            try {
                Assert.That(server.IsAlive, Is.True, "a running server is kept alive");
                using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                    client.Send(Bytes("still here"));
                    Assert.That(received.WaitFor(1)[0], Is.EqualTo(Bytes("still here")));
                }
            } finally {
                var running = server.Target as SocketServer;
                if (running != null) running.Stop();
            }
        }

        [Test]
        public void WithoutAHandlerFramesAreDroppedAndStopFreesThePort()
        {
            SocketServer server = new SocketServer();
            int port = Loopback.StartOnSomePort(p => server.Start(p));
            using (server) {
                var refused = Assert.Throws<KvlinkException>(() => new SocketServer().Start(port));
                Assert.That(refused.Operation, Is.EqualTo("Start"));
                using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                    client.Send(Bytes("dropped"));
                }
            }
            var received = new Received();
            using (new SocketServer(received.Add).Start(port))
            using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                client.Send(Bytes("kept"));
                Assert.That(received.WaitFor(1), Is.EqualTo(new[] { Bytes("kept") }));
            }
        }

        [Test]
        public void ARefusedStartKeepsTheRunningHandlerAndARestartTakesTheNewOne()
        {
            var first = new Received();
            var second = new Received();
            SocketServer server = new SocketServer(first.Add);
            int port = Loopback.StartOnSomePort(p => server.Start(p));
            using (server) {
                var refused = Assert.Throws<KvlinkException>(() => server.Start(port, second.Add));
                Assert.That(refused.Operation, Is.EqualTo("Start"));
                Assert.That(server.Handler, Is.EqualTo((Action<byte[]>)first.Add));
                using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                    client.Send(Bytes("to the first"));
                    Assert.That(first.WaitFor(1), Is.EqualTo(new[] { Bytes("to the first") }));
                }
            }
            using (server.Start(port, second.Add))
            using (var client = new SocketClient().Open(Loopback.Address, port).Connect()) {
                client.Send(Bytes("to the second"));
                Assert.That(second.WaitFor(1), Is.EqualTo(new[] { Bytes("to the second") }));
            }
            Assert.That(first.WaitFor(1).Count, Is.EqualTo(1));
        }

        [Test]
        public void AClosedClientCannotSend()
        {
            SocketServer server = new SocketServer();
            int port = Loopback.StartOnSomePort(p => server.Start(p));
            using (server) {
                SocketClient client = new SocketClient().Open(Loopback.Address, port).Connect();
                using (client) client.Send(Bytes("open"));
                var failure = Assert.Throws<KvlinkException>(() => client.Send(Bytes("closed")));
                Assert.That(failure.Operation, Is.EqualTo("Send"));
                client.Dispose();  // again: quiet
            }
        }
    }
}
