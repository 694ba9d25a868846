using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Kvlink")]
[assembly: AssemblyDescription("kvlink: typed and plain frames over TCP/IPv4 through the library's C view")]
[assembly: AssemblyProduct("kvlink")]
// The version comes from CMakeLists.txt through build.sh.
// The tests replace the name resolver: they must not send a name to a DNS server.
[assembly: InternalsVisibleTo("Kvlink.Tests")]
