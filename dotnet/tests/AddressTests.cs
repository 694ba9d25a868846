using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Kvlink.Tests
{
    // Addresses, names and ports given to Open and Start. No test sends a name to a DNS server:
    // "localhost" comes from the hosts file, and other names from a resolver the test installs.
    [TestFixture]
    public class AddressTests
    {
        private static readonly Func<string, IPAddress[]> systemResolver_ = HostAddress.Resolve;
        private List<string> resolved_;

        [SetUp]
        public void WatchTheResolver()
        {
            resolved_ = new List<string>();
        }

        [TearDown]
        public void RestoreTheResolver()
        {
            HostAddress.Resolve = systemResolver_;
        }

        private void Resolve(Func<string, IPAddress[]> resolver)
        {
            HostAddress.Resolve = name => {
                resolved_.Add(name);
                return resolver(name);
            };
        }

        // Opens a client of either kind at `address`, connects and sends one frame to a server
        // on 127.0.0.1, and returns what the server received.
        private static byte[] RoundTrip(bool typed, string address)
        {
            byte[] payload = ContentTests.Bytes("via " + address);
            if (typed) {
                TypedServer server = new TypedServer();
                int port = Loopback.StartOnSomePort(p => server.Start(p));
                using (server)
                using (var client = new TypedClient().Open(address, port).Connect()) {
                    client.Send(1, payload);
                    return server.Read(1, 0, Loopback.Patience);
                }
            }
            byte[] received = null;
            SocketServer plain = new SocketServer(bytes => received = bytes);
            int plainPort = Loopback.StartOnSomePort(p => plain.Start(p));
            using (plain)
            using (var client = new SocketClient().Open(address, plainPort).Connect()) {
                client.Send(payload);
                Loopback.WaitUntil(() => received != null, "the frame");
            }
            return received;
        }

        [TestCase(true)]
        [TestCase(false)]
        public void LocalhostIsResolvedBeforeTheLibrary(bool typed)
        {
            Assert.That(RoundTrip(typed, "localhost"), Is.EqualTo(ContentTests.Bytes("via localhost")));
        }

        [TestCase(true)]
        [TestCase(false)]
        public void ANameGoesToItsFirstIPv4Address(bool typed)
        {
            Resolve(name => new[] { IPAddress.IPv6Loopback, IPAddress.Parse("127.0.0.1"),
                                    IPAddress.Parse("127.0.0.2") });
            Assert.That(RoundTrip(typed, "kvlink-peer"), Is.EqualTo(ContentTests.Bytes("via kvlink-peer")));
            Assert.That(resolved_, Is.EqualTo(new[] { "kvlink-peer" }));
        }

        [TestCase(true)]
        [TestCase(false)]
        public void DottedTextIsNotResolved(bool typed)
        {
            Resolve(name => { throw new AssertionException("resolved " + name); });
            Assert.That(RoundTrip(typed, "127.0.0.1"), Is.EqualTo(ContentTests.Bytes("via 127.0.0.1")));
            Assert.That(resolved_, Is.Empty);
        }

        private static IEnumerable<TestCaseData> Unresolvable()
        {
            Func<string, IPAddress[]> notFound = name => {
                throw new SocketException((int)SocketError.HostNotFound);
            };
            yield return new TestCaseData(notFound, "does not resolve").SetName("a name nobody knows");
            yield return new TestCaseData(
                (Func<string, IPAddress[]>)(name => new[] { IPAddress.IPv6Loopback }),
                "does not resolve to an IPv4 address (only to ::1)").SetName("a name with IPv6 only");
            yield return new TestCaseData(
                (Func<string, IPAddress[]>)(name => new IPAddress[0]),
                "does not resolve to an IPv4 address").SetName("a name with no address");
            yield return new TestCaseData(
                (Func<string, IPAddress[]>)(name => { throw new ArgumentException("too long"); }),
                "does not resolve").SetName("a name the resolver refuses");
        }

        [TestCaseSource("Unresolvable")]
        public void ANameThatDoesNotResolveIsAnOpenErrorThatSaysSo(Func<string, IPAddress[]> resolver,
                                                                  string says)
        {
            Resolve(resolver);
            foreach (Action<string> open in Openers()) {
                var failure = Assert.Throws<KvlinkException>(() => open("kvlink-nowhere"));
                Assert.That(failure.Operation, Is.EqualTo("Open"));
                Assert.That(failure.Result, Is.EqualTo(KvlinkException.E_FAIL));
                StringAssert.Contains("'kvlink-nowhere' " + says, failure.Message);
            }
        }

        private static IEnumerable<Action<string>> Openers()
        {
            yield return address => new TypedClient().Open(address, 1);
            yield return address => new SocketClient().Open(address, 1);
        }

        [Test]
        public void DottedTextTheLibraryRefusesFailsThere()
        {
            Resolve(name => { throw new AssertionException("resolved " + name); });
            foreach (bool typed in new[] { true, false }) {
                var failure = Assert.Throws<KvlinkException>(() => {
                    if (typed) {
                        new TypedClient().Open("127.0.0.256", 1).Connect();
                    } else {
                        new SocketClient().Open("127.0.0.256", 1).Connect();
                    }
                });
                Assert.That(new[] { "Open", "Connect" }, Has.Member(failure.Operation));
                Assert.That(failure.Result, Is.EqualTo(KvlinkException.E_FAIL));
                StringAssert.Contains("0x80004005", failure.Message);
                StringAssert.EndsWith("set KVLINK_TRACE=stderr for the reason", failure.Message);
            }
        }

        [Test]
        public void NobodyListeningIsAConnectError()
        {
            int port;
            using (Socket held = Loopback.RefusingPort(out port)) {
                var typed = Assert.Throws<KvlinkException>(
                    () => new TypedClient().Open(Loopback.Address, port).Connect());
                Assert.That(typed.Operation, Is.EqualTo("Connect"));
                var plain = Assert.Throws<KvlinkException>(
                    () => new SocketClient().Open(Loopback.Address, port).Connect());
                Assert.That(plain.Operation, Is.EqualTo("Connect"));
            }
        }

        private static IEnumerable<TestCaseData> MalformedAddresses()
        {
            yield return new TestCaseData(null, typeof(ArgumentNullException));
            yield return new TestCaseData("", typeof(ArgumentException));
            yield return new TestCaseData("127.0.0.1\0evil", typeof(ArgumentException));
        }

        [TestCaseSource("MalformedAddresses")]
        public void MalformedAddressArgumentsAreRefusedBeforeTheLibrary(string address, Type expected)
        {
            Resolve(name => { throw new AssertionException("resolved " + name); });
            foreach (Action<string> open in Openers()) Assert.Throws(expected, () => open(address));
        }

        [TestCase(-1)]
        [TestCase(65536)]
        [TestCase(70000)]
        public void PortsOutside16BitsAreRefused(int port)
        {
            var calls = new List<Action> {
                () => new TypedServer().Start(port),
                () => new SocketServer().Start(port),
                () => new TypedClient().Open(Loopback.Address, port),
                () => new SocketClient().Open(Loopback.Address, port),
            };
            foreach (Action call in calls) Assert.Throws<ArgumentOutOfRangeException>(() => call());
        }

        [Test]
        public void TheTypedLimitIsThePublicHeaders()
        {
            string source = Environment.GetEnvironmentVariable("KVLINK_SOURCE_DIR");
            Assert.That(source, Is.Not.Null.And.Not.Empty, "KVLINK_SOURCE_DIR names the source tree");
            string header = File.ReadAllText(Path.Combine(source, "boundary", "kvlink.h"));
            Match defined = Regex.Match(header, @"^#define KVLINK_MAX_PAYLOAD (\d+)$", RegexOptions.Multiline);
            Assert.That(defined.Success, Is.True);
            Assert.That(TypedClient.MaxPayload, Is.EqualTo(int.Parse(defined.Groups[1].Value)));
            Assert.That(KvlinkException.E_FAIL, Is.LessThan(0));
            Assert.That(unchecked((uint)KvlinkException.E_FAIL), Is.EqualTo(0x80004005u));
        }
    }
}
