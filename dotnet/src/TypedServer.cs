using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Kvlink
{
    /// <summary>Receives typed frames and files them by channel (0 or 1) and number (0, 1, 2, ...).</summary>
    /// <remarks>
    /// <c>using (var server = new TypedServer().Start(5000))</c> stops the server at the end of
    /// the block. Frames stay readable after <see cref="Stop"/>. Reading frame n releases frame
    /// n - 20 of its channel. Each instance makes one library object, which the library never
    /// frees: make servers once and reuse them (each may be started again).
    /// </remarks>
    public sealed class TypedServer : IDisposable
    {
        private readonly IntPtr self_;
        private readonly Native.StartFunction start_;
        private readonly Native.NoArguments reset_;
        private readonly Native.ReadFunction read_;
        private readonly Native.NoArguments clear_;
        private readonly Native.NoArguments stop_;
        private readonly ChannelReader[] readers_;  // made on first use, guarded by readersLock_
        private readonly object readersLock_ = new object();

        public TypedServer()
        {
            self_ = Native.Create("CreateQVPIPEServer");
            start_ = Native.Slot<Native.StartFunction>(self_, 0);
            reset_ = Native.Slot<Native.NoArguments>(self_, 1);
            read_ = Native.Slot<Native.ReadFunction>(self_, 2);
            clear_ = Native.Slot<Native.NoArguments>(self_, 3);
            stop_ = Native.Slot<Native.NoArguments>(self_, 4);
            readers_ = new ChannelReader[2];
        }

        /// <summary>Listens on <paramref name="port"/> on every local IPv4 address (0: starts
        /// the engine without listening).</summary>
        /// <exception cref="KvlinkException">The port is in use, or the server runs already.</exception>
        public TypedServer Start(int port)
        {
            Native.Check("Start", start_(self_, Native.Port(port)));
            return this;
        }

        /// <summary>The payload of frame <paramref name="number"/> of <paramref name="channel"/>,
        /// waiting as long as it takes to arrive.</summary>
        public byte[] Read(int channel, int number)
        {
            return Read(channel, number, Timeout.InfiniteTimeSpan);
        }

        /// <summary>The payload of frame <paramref name="number"/> of <paramref name="channel"/>,
        /// waiting at most <paramref name="timeout"/>.</summary>
        /// <remarks>
        /// The library's wait cannot be cancelled: after a time-out it goes on, on a thread of this
        /// channel, and a later read of the same number takes its result, while a read of another
        /// number of that channel waits for it first. Several threads may read one channel.
        /// </remarks>
        /// <exception cref="TimeoutException">The frame did not arrive in time.</exception>
        public byte[] Read(int channel, int number, TimeSpan timeout)
        {
            return ReaderFor(channel, timeout).Read(number, timeout, (payload, length) => {
                byte[] copy = new byte[length];
                Marshal.Copy(payload, copy, 0, length);
                return copy;
            });
        }

        /// <summary>Copies the payload of frame <paramref name="number"/> of
        /// <paramref name="channel"/> to the start of <paramref name="destination"/> and returns
        /// its length, waiting as long as it takes to arrive.</summary>
        public int Read(int channel, int number, byte[] destination)
        {
            return Read(channel, number, destination, 0, Timeout.InfiniteTimeSpan);
        }

        /// <summary>Copies the payload of frame <paramref name="number"/> of
        /// <paramref name="channel"/> into <paramref name="destination"/> from
        /// <paramref name="offset"/> and returns its length, waiting at most
        /// <paramref name="timeout"/> (<see cref="Timeout.InfiniteTimeSpan"/>: no limit).</summary>
        /// <exception cref="ArgumentException">The payload does not fit; the frame stays for a
        /// later read with room enough.</exception>
        public int Read(int channel, int number, byte[] destination, int offset, TimeSpan timeout)
        {
            if (destination == null) throw new ArgumentNullException("destination");
            if (offset < 0 || offset > destination.Length) {
                throw new ArgumentOutOfRangeException("offset", offset, "outside the array");
            }
            return ReaderFor(channel, timeout).Read(number, timeout, (payload, length) => {
                if (length > destination.Length - offset) {
                    throw new ArgumentException(
                        string.Format("frame {0} of channel {1} holds {2} bytes, and the array " +
                                          "has room for {3}",
                                      number, channel, length, destination.Length - offset),
                        "destination");
                }
                Marshal.Copy(payload, destination, offset, length);
                return length;
            });
        }

        /// <summary>Empties both channels and numbers them from 0 again.</summary>
        /// <remarks>As with the library's Reset, it may run while a read waits or copies: that
        /// read returns a frame filed before the reset, whole, or waits for the new
        /// numbering.</remarks>
        public void Reset()
        {
            Native.Check("Reset", reset_(self_));
            ForgetResults();
        }

        /// <summary>The library's Clear, which does what <see cref="Reset"/> does.</summary>
        public void Clear()
        {
            Native.Check("Clear", clear_(self_));
            ForgetResults();
        }

        /// <summary>Ends the engine; the filed frames stay readable and Start may follow.</summary>
        public void Stop()
        {
            Native.Check("Stop", stop_(self_));
        }

        /// <summary>Stops the server, as <see cref="Stop"/>; it stays usable.</summary>
        public void Dispose()
        {
            Stop();
        }

        public override string ToString()
        {
            return string.Format("Kvlink.TypedServer 0x{0:x}", self_.ToInt64());
        }

        internal int ReadNow(int channel, int number, IntPtr destination, out int length)
        {
            length = -1;
            return read_(self_, channel, number, destination, out length);
        }

        // The reads still waiting in the library, as (channel, number) text, for a diagnosis.
        internal string WaitingReads()
        {
            string waiting = "";
            lock (readersLock_) {
                for (int channel = 0; channel < readers_.Length; ++channel) {
                    int? number = readers_[channel] == null ? null : readers_[channel].Waiting;
                    if (number != null) {
                        waiting += string.Format("{0}frame {1} of channel {2}",
                                                 waiting.Length == 0 ? "" : ", ", number, channel);
                    }
                }
            }
            return waiting;
        }

        private ChannelReader ReaderFor(int channel, TimeSpan timeout)
        {
            if (channel != 0 && channel != 1) {
                throw new ArgumentOutOfRangeException("channel", channel, "the channels are 0 and 1");
            }
            if (timeout < TimeSpan.Zero && timeout != Timeout.InfiniteTimeSpan) {
                throw new ArgumentOutOfRangeException("timeout", timeout, "a time-out is not negative");
            }
            lock (readersLock_) {
                if (readers_[channel] == null) {
                    readers_[channel] = new ChannelReader(this, channel);
                    Waiters.Add(this);
                }
                return readers_[channel];
            }
        }

        private void ForgetResults()
        {
            lock (readersLock_) {
                foreach (ChannelReader reader in readers_) {
                    if (reader != null) reader.Forget();
                }
            }
        }
    }
}
