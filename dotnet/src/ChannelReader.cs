using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;

namespace Kvlink
{
    // Serves the reads of one channel from a thread of its own. The library's Read waits without
    // limit and allows one waiter per channel; this thread is that waiter, so callers can give up
    // after a time-out while it goes on waiting, and a later read of that number takes its result.
    internal sealed class ChannelReader
    {
        // A frame the waiter has read: its payload lies in destination_ until it is taken.
        private sealed class Outcome
        {
            public int Number;
            public int Length;
            public int Result;
        }

        private static readonly TimeSpan longestWait_ = TimeSpan.FromDays(1);

        private readonly TypedServer server_;
        private readonly int channel_;
        private readonly object lock_ = new object();
        private readonly IntPtr destination_;  // written by the waiter only while wanted_ is set
        private int? wanted_;                  // guarded by lock_
        private Outcome done_;                 // guarded by lock_
        private Thread thread_;                // guarded by lock_

        public ChannelReader(TypedServer server, int channel)
        {
            server_ = server;
            channel_ = channel;
            // Kept for the life of the process, like the library objects and the waiter thread.
            destination_ = Marshal.AllocHGlobal(Native.MaxTypedPayload);
        }

        // The number the waiter is blocked on in the library, if any.
        public int? Waiting
        {
            get {
                lock (lock_) return wanted_;
            }
        }

        // Waits for frame `number` and hands its payload to `take`, which may refuse it by
        // throwing; the frame then stays for a later read.
        public T Read<T>(int number, TimeSpan timeout, Func<IntPtr, int, T> take)
        {
            bool limited = timeout != Timeout.InfiniteTimeSpan;
            Stopwatch clock = Stopwatch.StartNew();
            lock (lock_) {
                while (true) {
                    Outcome done = done_;
                    if (done != null && done.Number == number) {
                        if (done.Result < 0 || done.Length < 0 ||
                            done.Length > Native.MaxTypedPayload) {
                            done_ = null;
                            throw new KvlinkException("Read", done.Result < 0 ? done.Result
                                                                              : Native.E_FAIL);
                        }
                        T taken = take(destination_, done.Length);
                        done_ = null;
                        return taken;
                    }
                    if (wanted_ == null) {
                        // Another number's result that nobody took is dropped for this one.
                        wanted_ = number;
                        done_ = null;
                        if (thread_ == null) {
                            thread_ = new Thread(Run);
                            thread_.IsBackground = true;
                            thread_.Name = "kvlink read channel " + channel_;
                            thread_.Start();
                        }
                        Monitor.PulseAll(lock_);
                    }
                    if (!limited) {
                        Monitor.Wait(lock_);
                        continue;
                    }
                    TimeSpan remaining = timeout - clock.Elapsed;
                    if (remaining <= TimeSpan.Zero) {
                        throw new TimeoutException(string.Format(
                            "kvlink: frame {0} of channel {1} did not arrive within {2} s", number,
                            channel_, timeout.TotalSeconds));
                    }
                    // Monitor.Wait takes at most int.MaxValue ms; a longer limit waits in steps.
                    Monitor.Wait(lock_, remaining < longestWait_ ? remaining : longestWait_);
                }
            }
        }

        // Drops a result nobody took: after a reset its number names another frame.
        public void Forget()
        {
            lock (lock_) done_ = null;
        }

        private void Run()
        {
            while (true) {
                int number;
                lock (lock_) {
                    while (wanted_ == null) Monitor.Wait(lock_);
                    number = wanted_.Value;
                }
                int length;
                int result = server_.ReadNow(channel_, number, destination_, out length);
                lock (lock_) {
                    done_ = new Outcome { Number = number, Length = length, Result = result };
                    wanted_ = null;
                    Monitor.PulseAll(lock_);
                }
            }
        }
    }
}
