using System;
using System.Collections.Generic;

namespace Kvlink
{
    // Under Mono a process does not end while a thread waits in native code, and the library's
    // Read cannot be interrupted: a read left waiting at exit is named on standard error, so that
    // the hang has a cause in sight.
    internal static class Waiters
    {
        private static readonly object lock_ = new object();
        private static readonly List<TypedServer> servers_ = new List<TypedServer>();  // guarded by lock_

        static Waiters()
        {
            AppDomain.CurrentDomain.ProcessExit += Report;
            AppDomain.CurrentDomain.DomainUnload += Report;
        }

        public static void Add(TypedServer server)
        {
            lock (lock_) servers_.Add(server);
        }

        private static void Report(object sender, EventArgs arguments)
        {
            if (Type.GetType("Mono.Runtime") == null) return;  // .NET ends background threads
            try {
                lock (lock_) {
                    foreach (TypedServer server in servers_) {
                        string waiting = server.WaitingReads();
                        if (waiting.Length == 0) continue;
                        Console.Error.WriteLine(
                            "kvlink: {0} still waits in the library's Read for {1}; Mono ends " +
                                "the process only once that frame arrives",
                            server, waiting);
                    }
                }
            } catch (Exception) {
                // Nothing may stop the runtime's shutdown.
            }
        }
    }
}
