// A small kvlink host: typed and plain round trips over 127.0.0.1, and a handler's exception
// reaching the server's HandlerFailed event. Exits with 0 when every step held.
using System;
using System.Collections.Concurrent;
using System.Net;
using System.Net.Sockets;
using System.Text;
using Kvlink;

internal static class Session
{
    private static int failures_;

    private static void Check(bool held, string what)
    {
        Console.WriteLine("{0} {1}", held ? "ok  " : "FAIL", what);
        if (!held) ++failures_;
    }

    // Ports below 32768 are not handed out as ephemeral ones; one in use is skipped.
    private static int StartOnSomePort(Action<int> start)
    {
        var random = new Random();
        for (int attempt = 0; ; ++attempt) {
            int port = random.Next(20000, 32768);
            try {
                start(port);
                return port;
            } catch (KvlinkException error) when (error.Operation == "Start" && attempt < 100) {
            }
        }
    }

    private static string Text(byte[] bytes)
    {
        return Encoding.UTF8.GetString(bytes);
    }

    private static int Main()
    {
        TimeSpan patience = TimeSpan.FromSeconds(30);

        var typed = new TypedServer();
        int typedPort = StartOnSomePort(port => typed.Start(port));
        Console.WriteLine("typed server on port {0}", typedPort);
        using (typed)
        using (var client = new TypedClient().Open("localhost", typedPort).Connect()) {
            client.Send(0, Encoding.UTF8.GetBytes("hello"));
            client.Send(1, Encoding.UTF8.GetBytes("abc"));
            client.Send(1, Encoding.UTF8.GetBytes("def"));
            string zero = Text(typed.Read(0, 0, patience));
            Check(zero == "hello", "typed channel 0 #0: \"" + zero + "\"");
            byte[] into = new byte[16];
            int length = typed.Read(1, 1, into, 0, patience);
            Check(Text(typed.Read(1, 0)) == "abc" && length == 3 &&
                      Encoding.UTF8.GetString(into, 0, length) == "def",
                  "typed channel 1 #0 and #1: \"abc\", \"def\"");
            try {
                typed.Read(1, 2, TimeSpan.FromMilliseconds(300));
                Check(false, "typed channel 1 #2 times out");
            } catch (TimeoutException error) {
                Check(true, "typed channel 1 #2: " + error.Message);
            }
            client.Send(1, Encoding.UTF8.GetBytes("ghi"));  // the waiting read takes it
            Check(Text(typed.Read(1, 2, patience)) == "ghi", "typed channel 1 #2 after all: \"ghi\"");
        }

        var received = new BlockingCollection<string>();
        var failed = new BlockingCollection<HandlerFailedEventArgs>();
        var plain = new SocketServer(payload => {
            if (Text(payload) == "bad") throw new FormatException("a payload the handler refuses");
            received.Add(Text(payload));
        });
        plain.HandlerFailed += (sender, failure) => failed.Add(failure);
        int plainPort = StartOnSomePort(port => plain.Start(port));
        Console.WriteLine("plain server on port {0}", plainPort);
        using (plain)
        using (var client = new SocketClient().Open("127.0.0.1", plainPort).Connect()) {
            foreach (string payload in new[] { "one", "bad", "two" }) {
                client.Send(Encoding.UTF8.GetBytes(payload));
            }
            string first, second;
            HandlerFailedEventArgs failure;
            bool all = received.TryTake(out first, patience) & received.TryTake(out second, patience);
            Check(all && first == "one" && second == "two", "plain: \"" + first + "\", \"" + second + "\"");
            Check(failed.TryTake(out failure, patience) && failure.Exception is FormatException,
                  "plain: HandlerFailed got " + (failure == null ? "nothing" : failure.Exception.GetType().Name +
                  " (\"" + failure.Exception.Message + "\") for \"" + Text(failure.Payload) + "\""));
        }

        // A port bound without listening refuses connections, as no server would be there.
        using (var held = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp)) {
            held.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            int refusing = ((IPEndPoint)held.LocalEndPoint).Port;
            try {
                new SocketClient().Open("127.0.0.1", refusing).Connect();
                Check(false, "a port nobody listens on refuses");
            } catch (KvlinkException error) {
                Check(error.Operation == "Connect",
                      string.Format("nobody listening: {0} (operation {1}, result 0x{2:X8})",
                                    error.Message, error.Operation, error.Result));
            }
        }

        var content = new Content(Encoding.UTF8.GetBytes("content"));
        Check(Text(content.Get()) == "content", "content: \"" + Text(content.Get()) + "\"");
        Console.WriteLine(failures_ == 0 ? "session: every step held" : "session: " + failures_ + " failed");
        return failures_ == 0 ? 0 : 1;
    }
}
