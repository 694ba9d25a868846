using System;

namespace Kvlink
{
    /// <summary>Holds a private copy of one block of bytes.</summary>
    /// <remarks>
    /// The library does not report the length it holds, so this wrapper remembers the length of
    /// its last <see cref="Set(byte[])"/>; every library object it makes is its alone.
    /// </remarks>
    public sealed class Content
    {
        private readonly IntPtr self_;
        private readonly Native.SetDataFunction setData_;
        private readonly Native.GetDataFunction getData_;
        private readonly object lock_ = new object();
        private int length_;  // guarded by lock_

        public Content()
        {
            self_ = Native.Create("CreateContent");
            setData_ = Native.Slot<Native.SetDataFunction>(self_, 0);
            getData_ = Native.Slot<Native.GetDataFunction>(self_, 1);
        }

        /// <summary>A content object holding a copy of <paramref name="data"/>.</summary>
        public Content(byte[] data) : this()
        {
            Set(data);
        }

        /// <summary>The number of bytes held.</summary>
        public int Length
        {
            get {
                lock (lock_) return length_;
            }
        }

        /// <summary>Replaces the content with a copy of <paramref name="data"/>.</summary>
        public void Set(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            Set(data, 0, data.Length);
        }

        /// <summary>Replaces the content with a copy of <paramref name="count"/> bytes of
        /// <paramref name="data"/> from <paramref name="offset"/>.</summary>
        public unsafe void Set(byte[] data, int offset, int count)
        {
            Native.CheckRange(data, offset, count);
            byte none = 0;
            lock (lock_) {
                int result;
                fixed (byte* start = data) {
                    byte* at = count == 0 ? &none : start + offset;
                    result = setData_(self_, count, (IntPtr)at);
                }
                Native.Check("SetData", result);
                length_ = count;
            }
        }

        /// <summary>A copy of the content.</summary>
        public unsafe byte[] Get()
        {
            lock (lock_) {
                // GetData writes as many bytes as the last SetData gave, which length_ records.
                byte[] copy = new byte[length_];
                byte none = 0;
                int result;
                fixed (byte* start = copy) {
                    result = getData_(self_, IntPtr.Zero, (IntPtr)(length_ == 0 ? &none : start));
                }
                Native.Check("GetData", result);
                return copy;
            }
        }

        public override string ToString()
        {
            return string.Format("Kvlink.Content 0x{0:x} ({1} bytes)", self_.ToInt64(), Length);
        }
    }
}
