using System;
using System.Net;
using System.Net.Sockets;

namespace Kvlink
{
    // The library's Open takes dotted IPv4 text only; names are resolved here first.
    internal static class HostAddress
    {
        // Replaced by the tests, which must not send a name to a DNS server.
        internal static Func<string, IPAddress[]> Resolve = Dns.GetHostAddresses;

        // Dotted text goes to the library as it is, so the library judges it (127.0.0.256 fails
        // there); any other text is a name, and its first IPv4 address is used.
        public static string ToDotted(string address)
        {
            if (address == null) throw new ArgumentNullException("address");
            if (address.Length == 0) throw new ArgumentException("the address is empty", "address");
            if (address.IndexOf('\0') >= 0) {
                throw new ArgumentException("the address contains a NUL character", "address");
            }
            if (IsDotted(address)) return address;
            IPAddress[] found;
            try {
                found = Resolve(address);
            } catch (Exception error) when (error is SocketException || error is ArgumentException) {
                throw new KvlinkException(
                    "Open", Native.E_FAIL,
                    string.Format("kvlink Open: the name '{0}' does not resolve: {1}", address,
                                  error.Message),
                    error);
            }
            foreach (IPAddress candidate in found ?? new IPAddress[0]) {
                if (candidate.AddressFamily == AddressFamily.InterNetwork) return candidate.ToString();
            }
            throw new KvlinkException(
                "Open", Native.E_FAIL,
                string.Format("kvlink Open: the name '{0}' does not resolve to an IPv4 address{1}",
                              address, found == null || found.Length == 0
                                           ? ""
                                           : " (only to " + string.Join<IPAddress>(", ", found) + ")"),
                null);
        }

        // Four groups of one to three ASCII digits, as in 127.0.0.1.
        private static bool IsDotted(string text)
        {
            int groups = 1;
            int digits = 0;
            foreach (char c in text) {
                if (c == '.') {
                    if (digits == 0) return false;
                    ++groups;
                    digits = 0;
                } else if (c >= '0' && c <= '9') {
                    if (++digits > 3) return false;
                } else {
                    return false;
                }
            }
            return groups == 4 && digits > 0;
        }
    }
}
