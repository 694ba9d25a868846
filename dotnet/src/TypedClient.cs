using System;

namespace Kvlink
{
    /// <summary>Sends typed frames: type 0 goes to channel 0 of the server, type 1 to channel 1.</summary>
    /// <remarks>
    /// <c>using (var client = new TypedClient().Open("127.0.0.1", 5000).Connect())</c> disconnects
    /// at the end of the block. Each instance makes one library object, which the library never
    /// frees; make clients once and reuse them. Once opened, a typed client's engine runs until
    /// the process ends: the library has no operation that ends it.
    /// </remarks>
    public sealed class TypedClient : IDisposable
    {
        /// <summary>The largest payload of a typed frame (KVLINK_MAX_PAYLOAD).</summary>
        public const int MaxPayload = Native.MaxTypedPayload;

        private readonly ClientCalls calls_;
        private readonly Native.SendTypedFunction sendTyped_;

        public TypedClient()
        {
            calls_ = new ClientCalls("CreateQVPIPEClient", 3);
            sendTyped_ = Native.Slot<Native.SendTypedFunction>(calls_.Self, 2);
        }

        /// <summary>Records the server's address and port and starts the engine.</summary>
        /// <param name="address">Dotted IPv4 text, or a name such as "localhost" that resolves to
        /// an IPv4 address (the first one is used).</param>
        /// <exception cref="KvlinkException">The library refused, or the name does not resolve
        /// to an IPv4 address (Operation "Open").</exception>
        public TypedClient Open(string address, int port)
        {
            calls_.Open(address, port);
            return this;
        }

        /// <summary>Connects to the address given to Open (the library waits up to 10 s).</summary>
        public TypedClient Connect()
        {
            calls_.Connect();
            return this;
        }

        /// <summary>Sends <paramref name="payload"/> as one frame of <paramref name="type"/>.</summary>
        /// <param name="type">0 or 1, the server's channel; the server consumes other types
        /// unfiled.</param>
        public void Send(int type, byte[] payload)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            Send(type, payload, 0, payload.Length);
        }

        /// <summary>Sends <paramref name="count"/> bytes of <paramref name="data"/> from
        /// <paramref name="offset"/> as one frame.</summary>
        public unsafe void Send(int type, byte[] data, int offset, int count)
        {
            if (type < 0 || type > 255) {
                throw new ArgumentOutOfRangeException("type", type, "a frame type is one byte");
            }
            Native.CheckRange(data, offset, count);
            byte none = 0;
            int result;
            // An empty payload still needs a pointer: the library refuses a null one.
            fixed (byte* start = data) {
                byte* at = count == 0 ? &none : start + offset;
                result = sendTyped_(calls_.Self, (byte)type, (IntPtr)at, count);
            }
            Native.Check("SendTyped", result);
        }

        /// <summary>Closes the connection; the client may connect again.</summary>
        public void Disconnect()
        {
            calls_.Disconnect();
        }

        /// <summary>Disconnects, as <see cref="Disconnect"/>, and may be called again; the client
        /// stays usable.</summary>
        public void Dispose()
        {
            calls_.DisconnectQuietly();
        }

        public override string ToString()
        {
            return string.Format("Kvlink.TypedClient 0x{0:x}", calls_.Self.ToInt64());
        }
    }
}
