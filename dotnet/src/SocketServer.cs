using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Kvlink
{
    /// <summary>What a plain-frame handler threw, with the payload it was given.</summary>
    public sealed class HandlerFailedEventArgs : EventArgs
    {
        public HandlerFailedEventArgs(Exception exception, byte[] payload)
        {
            Exception = exception;
            Payload = payload;
        }

        public Exception Exception { get; }

        public byte[] Payload { get; }
    }

    /// <summary>Receives plain frames and calls the handler for each payload, in order.</summary>
    /// <remarks>
    /// The handler runs on the server's engine thread, one call at a time. An exception it
    /// throws never reaches the library: it goes to <see cref="HandlerFailed"/> (or, with no
    /// subscriber, to standard error) and the server goes on. The handler should return
    /// promptly, since <see cref="Stop"/> waits for it, and must not stop its own server.
    /// <c>using (var server = new SocketServer(handler).Start(5001))</c> stops the server at the
    /// end of the block. The handler, and the server with its subscribers, are kept alive while
    /// the server runs, whatever happens to the host's references.
    /// </remarks>
    public sealed class SocketServer : IDisposable
    {
        // Handlers the library may call, by server object: each must outlive every call.
        private static readonly Dictionary<IntPtr, Thunk> installed_ =
            new Dictionary<IntPtr, Thunk>();  // guarded by installedLock_
        private static readonly object installedLock_ = new object();

        // The server whose handler runs on this thread, if any.
        [ThreadStatic] private static IntPtr handlerServer_;

        private readonly IntPtr self_;
        private readonly Native.StartHandlerFunction start_;
        private readonly Native.NoArguments stop_;

        static SocketServer()
        {
            // An engine must not call into a runtime that is shutting down.
            AppDomain.CurrentDomain.ProcessExit += StopAll;
            AppDomain.CurrentDomain.DomainUnload += StopAll;
        }

        /// <summary>A server that will hand each payload to <paramref name="handler"/> (null:
        /// frames are received and dropped).</summary>
        public SocketServer(Action<byte[]> handler = null)
        {
            self_ = Native.Create("CreateSocketServer");
            start_ = Native.Slot<Native.StartHandlerFunction>(self_, 0);
            stop_ = Native.Slot<Native.NoArguments>(self_, 3);
            Handler = handler;
        }

        /// <summary>Raised on the engine thread when the handler throws.</summary>
        /// <remarks>An exception thrown by a subscriber is written to standard error.</remarks>
        public event EventHandler<HandlerFailedEventArgs> HandlerFailed;

        /// <summary>The handler the next Start installs; a running server keeps its own.</summary>
        public Action<byte[]> Handler { get; set; }

        /// <summary>Listens on <paramref name="port"/> on every local IPv4 address, delivering to
        /// <see cref="Handler"/>.</summary>
        /// <exception cref="KvlinkException">The port is in use, or the server runs already.</exception>
        public SocketServer Start(int port)
        {
            return Start(port, Handler);
        }

        /// <summary>Listens on <paramref name="port"/>, delivering to <paramref name="handler"/>,
        /// which becomes <see cref="Handler"/>.</summary>
        public SocketServer Start(int port, Action<byte[]> handler)
        {
            ushort checkedPort = Native.Port(port);
            Thunk thunk = handler == null ? null : new Thunk(this, handler);
            lock (installedLock_) {
                int result = start_(self_, IntPtr.Zero, checkedPort,
                                    thunk == null ? IntPtr.Zero : thunk.Address);
                if (result < 0) {
                    // The running engine, if any, keeps the handler it has.
                    if (thunk != null) thunk.Free();
                    throw new KvlinkException("Start", result);
                }
                // A successful start means the engine was stopped, so the old handler is idle.
                Thunk old;
                if (installed_.TryGetValue(self_, out old)) old.Free();
                installed_.Remove(self_);
                if (thunk != null) installed_[self_] = thunk;
            }
            Handler = handler;
            return this;
        }

        /// <summary>Ends the engine; once this returns the handler is not called again.</summary>
        /// <exception cref="InvalidOperationException">Called from this server's handler, whose
        /// engine cannot wait for itself.</exception>
        public void Stop()
        {
            if (handlerServer_ == self_) {
                throw new InvalidOperationException(
                    "kvlink: a handler must not stop its own server from inside a call");
            }
            StopObject(self_, stop_);
        }

        /// <summary>Stops the server, as <see cref="Stop"/>; it stays usable.</summary>
        public void Dispose()
        {
            Stop();
        }

        public override string ToString()
        {
            return string.Format("Kvlink.SocketServer 0x{0:x}", self_.ToInt64());
        }

        private static void StopObject(IntPtr self, Native.NoArguments stop)
        {
            Thunk before;
            lock (installedLock_) installed_.TryGetValue(self, out before);
            Native.Check("Stop", stop(self));
            lock (installedLock_) {
                // A Start that came in between has installed another handler and freed this one.
                Thunk now;
                if (before != null && installed_.TryGetValue(self, out now) && now == before) {
                    installed_.Remove(self);
                    before.Free();
                }
            }
        }

        private static void StopAll(object sender, EventArgs arguments)
        {
            List<Thunk> running;
            lock (installedLock_) running = new List<Thunk>(installed_.Values);
            foreach (Thunk thunk in running) {
                try {
                    StopObject(thunk.Server.self_, thunk.Server.stop_);
                } catch (Exception) {
                    // The others are stopped all the same.
                }
            }
        }

        private void Report(Exception failure, byte[] payload)
        {
            EventHandler<HandlerFailedEventArgs> subscribers = HandlerFailed;
            if (subscribers == null) {
                Console.Error.WriteLine("kvlink: the plain-frame handler of {0} threw: {1}", this,
                                        failure);
                return;
            }
            try {
                subscribers(this, new HandlerFailedEventArgs(failure, payload));
            } catch (Exception second) {
                Console.Error.WriteLine("kvlink: a HandlerFailed subscriber of {0} threw: {1}", this,
                                        second);
            }
        }

        // A MessageHandler in unmanaged memory whose OnMessage calls the host's delegate.
        private sealed class Thunk
        {
            public readonly SocketServer Server;
            private readonly Action<byte[]> handler_;
            private readonly Native.HandlerReservedFunction reserved_;
            private readonly Native.OnMessageFunction onMessage_;
            private IntPtr memory_;

            public Thunk(SocketServer server, Action<byte[]> handler)
            {
                Server = server;
                handler_ = handler;
                reserved_ = self => 0;
                onMessage_ = OnMessage;
                // The object (its table pointer) and then its table of two slots.
                memory_ = Marshal.AllocHGlobal(3 * IntPtr.Size);
                IntPtr table = memory_ + IntPtr.Size;
                Marshal.WriteIntPtr(memory_, table);
                Marshal.WriteIntPtr(table, Marshal.GetFunctionPointerForDelegate(reserved_));
                Marshal.WriteIntPtr(table, IntPtr.Size,
                                    Marshal.GetFunctionPointerForDelegate(onMessage_));
            }

            public IntPtr Address
            {
                get { return memory_; }
            }

            public void Free()
            {
                Marshal.FreeHGlobal(memory_);
                memory_ = IntPtr.Zero;
            }

            private int OnMessage(IntPtr self, int length, IntPtr payload)
            {
                // Nothing may cross into the library's thread: Mono would end the process.
                try {
                    byte[] bytes = new byte[length > 0 ? length : 0];
                    if (bytes.Length > 0) Marshal.Copy(payload, bytes, 0, bytes.Length);
                    IntPtr outer = handlerServer_;
                    handlerServer_ = Server.self_;
                    try {
                        handler_(bytes);
                    } catch (Exception failure) {
                        Server.Report(failure, bytes);
                    } finally {
                        handlerServer_ = outer;
                    }
                } catch (Exception) {
                    // Out of memory for the copy, or the report failed: the frame is lost.
                }
                return 0;
            }
        }
    }
}
