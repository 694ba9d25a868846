using System;
using System.Diagnostics;
using System.IO;
using NUnit.Framework;

namespace Kvlink.Tests
{
    // How a host finds the native library: a program with Kvlink.Net.dll and Kvlink.Net.dll.config
    // in a folder of its own, run by mono without LD_LIBRARY_PATH.
    [TestFixture]
    public class LoadingTests
    {
        private string folder_;

        private static string Built(string name)
        {
            string here = Path.GetDirectoryName(typeof(LoadingTests).Assembly.Location);
            return Path.Combine(here, name);
        }

        [SetUp]
        public void MakeTheHostsFolder()
        {
            folder_ = Path.Combine(Path.GetTempPath(), "kvlink-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder_);
            foreach (string name in
                     new[] { "Kvlink.Net.dll", "Kvlink.Net.dll.config", "KvlinkProbe.exe" }) {
                File.Copy(Built(name), Path.Combine(folder_, name));
            }
        }

        [TearDown]
        public void RemoveTheHostsFolder()
        {
            Directory.Delete(folder_, true);
        }

        private static string NativeLibrary()
        {
            string directory = Environment.GetEnvironmentVariable("KVLINK_LIBRARY_DIR");
            Assert.That(directory, Is.Not.Null.And.Not.Empty, "KVLINK_LIBRARY_DIR names the build");
            return Path.Combine(directory, "libkvlink.so.0");
        }

        private ProcessStartInfo ProbeStart(string arguments)
        {
            var start = new ProcessStartInfo("mono", "KvlinkProbe.exe " + arguments) {
                WorkingDirectory = folder_,
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
            return start;
        }

        // Runs the probe; returns its exit code, with standard output and error.
        private int RunProbe(out string output, out string error)
        {
            using (Process probe = Process.Start(ProbeStart(""))) {
                var errorText = probe.StandardError.ReadToEndAsync();
                output = probe.StandardOutput.ReadToEnd();
                Assert.That(probe.WaitForExit((int)Loopback.Patience.TotalMilliseconds), Is.True,
                            "the probe ended");
                error = errorText.Result;
                return probe.ExitCode;
            }
        }

        [Test]
        public void TheLibraryBesideTheAssemblyIsFound()
        {
            File.Copy(NativeLibrary(), Path.Combine(folder_, "libkvlink.so.0"));
            string output, error;
            Assert.That(RunProbe(out output, out error), Is.EqualTo(0), error);
            Assert.That(output.Trim(), Is.EqualTo("probe"));
        }

        [Test]
        public void AMissingLibrarySaysWhereToPutIt()
        {
            string output, error;
            Assert.That(RunProbe(out output, out error), Is.Not.EqualTo(0));
            StringAssert.Contains("DllNotFoundException", error);
            StringAssert.Contains("could not load the native library 'kvlink'", error);
            StringAssert.Contains("Kvlink.Net.dll.config", error);
        }

        [Test]
        public void AnotherLibraryIsNotTakenForKvlink()
        {
            // Any shared library without the factories will do: Mono's own helper is one.
            string other = null;
            foreach (string candidate in new[] { "/usr/lib/libMonoPosixHelper.so",
                                                 "/usr/lib/x86_64-linux-gnu/libz.so.1",
                                                 "/lib/x86_64-linux-gnu/libz.so.1" }) {
                if (File.Exists(candidate)) {
                    other = candidate;
                    break;
                }
            }
            Assert.That(other, Is.Not.Null, "a shared library to stand in");
            File.Copy(other, Path.Combine(folder_, "libkvlink.so.0"));
            string output, error;
            Assert.That(RunProbe(out output, out error), Is.Not.EqualTo(0));
            StringAssert.Contains("it is not the kvlink library", error);
        }

        [Test]
        public void UnderMonoAReadLeftWaitingAtExitIsNamed()
        {
            File.Copy(NativeLibrary(), Path.Combine(folder_, "libkvlink.so.0"));
            ProcessStartInfo start = ProbeStart("leave-read");
            var error = new System.Text.StringBuilder();
            var named = new System.Threading.ManualResetEvent(false);
            using (Process probe = new Process { StartInfo = start }) {
                probe.ErrorDataReceived += (sender, line) => {
                    lock (error) error.AppendLine(line.Data);
                    if (line.Data != null && line.Data.Contains("still waits")) named.Set();
                };
                probe.Start();
                probe.BeginErrorReadLine();
                try {
                    Assert.That(probe.StandardOutput.ReadLine(), Is.EqualTo("timed out"));
                    // Mono cannot end the process while the library's Read waits, so it is killed.
                    Assert.That(named.WaitOne(Loopback.Patience), Is.True, "the read was named");
                } finally {
                    if (!probe.HasExited) probe.Kill();
                    probe.WaitForExit();
                }
            }
            lock (error) {
                StringAssert.Contains("still waits in the library's Read for frame 7 of channel 1",
                                      error.ToString());
            }
        }
    }
}
