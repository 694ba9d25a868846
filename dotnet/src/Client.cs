using System;
using System.Text;

namespace Kvlink
{
    // What both clients share: the library object and its Open, Connect and Disconnect slots.
    internal sealed class ClientCalls
    {
        private readonly Native.OpenFunction open_;
        private readonly Native.NoArguments connect_;
        private readonly Native.NoArguments disconnect_;

        public ClientCalls(string factory, int disconnectSlot)
        {
            Self = Native.Create(factory);
            open_ = Native.Slot<Native.OpenFunction>(Self, 0);
            connect_ = Native.Slot<Native.NoArguments>(Self, 1);
            disconnect_ = Native.Slot<Native.NoArguments>(Self, disconnectSlot);
        }

        public IntPtr Self { get; }

        public void Open(string address, int port)
        {
            ushort checkedPort = Native.Port(port);
            string dotted = HostAddress.ToDotted(address);
            // NUL-terminated ASCII: dotted text is nothing else.
            byte[] text = new byte[dotted.Length + 1];
            Encoding.ASCII.GetBytes(dotted, 0, dotted.Length, text, 0);
            Native.Check("Open", open_(Self, text, checkedPort));
        }

        public void Connect()
        {
            Native.Check("Connect", connect_(Self));
        }

        public void Disconnect()
        {
            Native.Check("Disconnect", disconnect_(Self));
        }

        // Dispose may run after an explicit Disconnect, whose second call the library refuses.
        public void DisconnectQuietly()
        {
            disconnect_(Self);
        }
    }
}
