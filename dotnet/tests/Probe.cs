// Loads the library as a host would, for the loading tests: prints what a Content holds, or
// with "leave-read" ends while a timed-out read still waits in the library.
internal static class Probe
{
    private static int Main(string[] arguments)
    {
        if (arguments.Length > 0 && arguments[0] == "leave-read") {
            var server = new Kvlink.TypedServer().Start(0);  // no listener: nothing can arrive
            try {
                server.Read(1, 7, System.TimeSpan.FromMilliseconds(100));
            } catch (System.TimeoutException) {
                System.Console.WriteLine("timed out");
            }
            return 0;
        }
        var content = new Kvlink.Content(System.Text.Encoding.ASCII.GetBytes("probe"));
        System.Console.WriteLine(System.Text.Encoding.ASCII.GetString(content.Get()));
        return 0;
    }
}
