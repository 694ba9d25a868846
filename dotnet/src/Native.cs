using System;
using System.Runtime.InteropServices;

namespace Kvlink
{
    // The C view of kvlink.h: the five factories and each object's table of operations.
    // CallingConvention.Winapi is KVLINK_CALL: __stdcall on Windows, the C convention elsewhere.
    internal static class Native
    {
        public const int S_OK = 0;
        public const int E_FAIL = unchecked((int)0x80004005);
        public const int MaxTypedPayload = 1048576;

        // "kvlink" names kvlink.dll on Windows; Kvlink.Net.dll.config maps it to libkvlink.so.0.
        private const string Library = "kvlink";

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        private static extern IntPtr CreateContent();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        private static extern IntPtr CreateQVPIPEClient();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        private static extern IntPtr CreateQVPIPEServer();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        private static extern IntPtr CreateSocketClient();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        private static extern IntPtr CreateSocketServer();

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int NoArguments(IntPtr self);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int OpenFunction(IntPtr self, byte[] address, ushort port);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendTypedFunction(IntPtr self, byte type, IntPtr data, int length);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendFunction(IntPtr self, IntPtr data, int length);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int StartFunction(IntPtr self, ushort port);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int ReadFunction(IntPtr self, int channel, int sequence, IntPtr destination,
                                         out int length);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int StartHandlerFunction(IntPtr self, IntPtr reserved, ushort port,
                                                 IntPtr handler);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SetDataFunction(IntPtr self, int length, IntPtr data);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int GetDataFunction(IntPtr self, IntPtr reserved, IntPtr destination);

        // The two slots of the host's MessageHandler, which the library calls.
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int HandlerReservedFunction(IntPtr self);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int OnMessageFunction(IntPtr self, int length, IntPtr payload);

        // The operation in `slot` of the table that the object's first member points to.
        public static T Slot<T>(IntPtr self, int slot) where T : class
        {
            IntPtr table = Marshal.ReadIntPtr(self);
            IntPtr function = Marshal.ReadIntPtr(table, slot * IntPtr.Size);
            return Marshal.GetDelegateForFunctionPointer<T>(function);
        }

        public static void Check(string operation, int result)
        {
            if (result < 0) throw new KvlinkException(operation, result);
        }

        public static IntPtr Create(string factory)
        {
            // A 32-bit process would fail later with a BadImageFormatException that names no cause.
            if (IntPtr.Size != 8) {
                throw new PlatformNotSupportedException(
                    "kvlink: the library is 64-bit only; run the program as a 64-bit (x64) process");
            }
            IntPtr self;
            try {
                self = Call(factory);
            } catch (DllNotFoundException error) {
                throw new DllNotFoundException(
                    "kvlink: could not load the native library 'kvlink' (kvlink.dll on Windows, " +
                        "libkvlink.so.0 elsewhere). Put it beside Kvlink.Net.dll or the program, " +
                        "on PATH (Windows) or LD_LIBRARY_PATH, or name its path in " +
                        "Kvlink.Net.dll.config.",
                    error);
            } catch (EntryPointNotFoundException error) {
                throw new DllNotFoundException(
                    "kvlink: the native library 'kvlink' that was loaded has no " + factory +
                        ": it is not the kvlink library",
                    error);
            }
            if (self == IntPtr.Zero) throw new OutOfMemoryException("kvlink " + factory + " returned null");
            return self;
        }

        private static IntPtr Call(string factory)
        {
            switch (factory) {
                case "CreateContent": return CreateContent();
                case "CreateQVPIPEClient": return CreateQVPIPEClient();
                case "CreateQVPIPEServer": return CreateQVPIPEServer();
                case "CreateSocketClient": return CreateSocketClient();
                case "CreateSocketServer": return CreateSocketServer();
                default: throw new ArgumentException("no such factory: " + factory, "factory");
            }
        }

        public static ushort Port(int port, string name = "port")
        {
            // The library takes 16 bits: a larger number would name another port silently.
            if (port < 0 || port > 65535) {
                throw new ArgumentOutOfRangeException(name, port, "a port is 0 to 65535");
            }
            return (ushort)port;
        }

        public static void CheckRange(byte[] data, int offset, int count)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (offset < 0 || offset > data.Length) {
                throw new ArgumentOutOfRangeException("offset", offset, "outside the array");
            }
            if (count < 0 || count > data.Length - offset) {
                throw new ArgumentOutOfRangeException("count", count, "past the end of the array");
            }
        }
    }
}
