using System;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using NUnit.Framework;

namespace Kvlink.Tests
{
    // Ports on 127.0.0.1 and generous waits. Ports come from below 32768, where the system does
    // not hand out ephemeral ones, and a port is taken by the server itself, retrying while in use.
    internal static class Loopback
    {
        public const string Address = "127.0.0.1";
        public static readonly TimeSpan Patience = TimeSpan.FromSeconds(30);

        private static readonly Random random_ = new Random();

        public static int NextPort()
        {
            lock (random_) return random_.Next(20000, 32768);
        }

        // Calls start(port) on ports until one is not in use; returns that port.
        public static int StartOnSomePort(Action<int> start)
        {
            for (int attempt = 0; attempt < 100; ++attempt) {
                int port = NextPort();
                try {
                    start(port);
                    return port;
                } catch (KvlinkException error) when (error.Operation == "Start") {
                }
            }
            throw new AssertionException("no port below 32768 on 127.0.0.1 was free in 100 tries");
        }

        // A socket bound to a port without listening: a connection to that port is refused, and
        // nobody else can listen there while the socket is held.
        public static Socket RefusingPort(out int port)
        {
            for (int attempt = 0; attempt < 100; ++attempt) {
                port = NextPort();
                Socket socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream,
                                           ProtocolType.Tcp);
                try {
                    socket.Bind(new IPEndPoint(IPAddress.Loopback, port));
                    return socket;
                } catch (SocketException) {
                    socket.Close();
                }
            }
            throw new AssertionException("no port below 32768 on 127.0.0.1 could be bound");
        }

        public static void WaitUntil(Func<bool> condition, string what)
        {
            Stopwatch clock = Stopwatch.StartNew();
            while (!condition()) {
                if (clock.Elapsed > Patience) {
                    Assert.Fail("waited {0} s for {1}", Patience.TotalSeconds, what);
                }
                Thread.Sleep(5);
            }
        }

        // A started typed server with a client connected to it.
        public static TypedServer TypedPair(out TypedClient client)
        {
            TypedServer server = new TypedServer();
            int port = StartOnSomePort(p => server.Start(p));
            client = new TypedClient().Open(Address, port).Connect();
            return server;
        }

        public static byte[] Pattern(int length, int seed = 0)
        {
            byte[] bytes = new byte[length];
            for (int i = 0; i < length; ++i) bytes[i] = (byte)(i * 7 + seed + (i >> 8));
            return bytes;
        }
    }
}
