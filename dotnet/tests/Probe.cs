// Loads the library as a host would, for the loading tests: prints what a Content holds.
internal static class Probe
{
    private static int Main()
    {
        var content = new Kvlink.Content(System.Text.Encoding.ASCII.GetBytes("probe"));
        System.Console.WriteLine(System.Text.Encoding.ASCII.GetString(content.Get()));
        return 0;
    }
}
