using System;

namespace Kvlink
{
    /// <summary>Sends plain frames, each handed whole to the server's handler.</summary>
    /// <remarks>
    /// <c>using (var client = new SocketClient().Open("127.0.0.1", 5001).Connect())</c>
    /// disconnects and closes (ends the engine) at the end of the block; a later Open starts a
    /// new engine. Each instance makes one library object, which the library never frees.
    /// </remarks>
    public sealed class SocketClient : IDisposable
    {
        /// <summary>The largest payload of a plain frame.</summary>
        public const int MaxPayload = 8294393;

        private readonly ClientCalls calls_;
        private readonly Native.SendFunction send_;
        private readonly Native.NoArguments close_;

        public SocketClient()
        {
            calls_ = new ClientCalls("CreateSocketClient", 4);
            send_ = Native.Slot<Native.SendFunction>(calls_.Self, 3);
            close_ = Native.Slot<Native.NoArguments>(calls_.Self, 5);
        }

        /// <summary>Records the server's address and port and starts the engine.</summary>
        /// <param name="address">Dotted IPv4 text, or a name such as "localhost" that resolves to
        /// an IPv4 address (the first one is used).</param>
        /// <exception cref="KvlinkException">The library refused, or the name does not resolve
        /// to an IPv4 address (Operation "Open").</exception>
        public SocketClient Open(string address, int port)
        {
            calls_.Open(address, port);
            return this;
        }

        /// <summary>Connects to the address given to Open (the library waits up to 10 s).</summary>
        public SocketClient Connect()
        {
            calls_.Connect();
            return this;
        }

        /// <summary>Sends <paramref name="payload"/> as one plain frame.</summary>
        public void Send(byte[] payload)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            Send(payload, 0, payload.Length);
        }

        /// <summary>Sends <paramref name="count"/> bytes of <paramref name="data"/> from
        /// <paramref name="offset"/> as one plain frame.</summary>
        public unsafe void Send(byte[] data, int offset, int count)
        {
            Native.CheckRange(data, offset, count);
            byte none = 0;
            int result;
            // An empty payload still needs a pointer: the library refuses a null one.
            fixed (byte* start = data) {
                byte* at = count == 0 ? &none : start + offset;
                result = send_(calls_.Self, (IntPtr)at, count);
            }
            Native.Check("Send", result);
        }

        /// <summary>Closes the connection; the client may connect again.</summary>
        public void Disconnect()
        {
            calls_.Disconnect();
        }

        /// <summary>Ends the engine; a later Open starts a new one.</summary>
        public void Close()
        {
            Native.Check("Close", close_(calls_.Self));
        }

        /// <summary>Disconnects and closes; may be called again, and the client stays usable
        /// through a new Open.</summary>
        public void Dispose()
        {
            calls_.DisconnectQuietly();
            Close();
        }

        public override string ToString()
        {
            return string.Format("Kvlink.SocketClient 0x{0:x}", calls_.Self.ToInt64());
        }
    }
}
