// KitTest.cs - drives the C# kit (hosts/csharp) through every operation in
// turn, then through its refusals, against a simulated device, and prints
// one line per operation for csharp_test.py to judge:
//     name=result @start end
// where result is True/False, a number, "done", "unchanged"/"changed"/
// "error N" or "ExceptionType: message", and start and end are the
// operation's span in seconds on the monotonic clock (Mono's Stopwatch), so
// that the judge can tell whether a machine stall overlapped it.
// Run: mono KitTest.exe PORT (1 to 4).

using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using Pelcor;

static class KitTest
{
    static int Main(string[] args)
    {
        int number = int.Parse(args[0]);
        var com = new PelcorPort(number);

        // Before Open nothing reaches the library, so even the calls whose
        // raw result could not tell a refusal throw.
        Run("unopened reset", () => com.ResetCounter());
        Run("unopened ping", () => com.Ping());
        Run("unopened read", () => com.ReadPosition());

        Run("open", () => com.Open());
        Run("library", LoadedLibrary);
        Run("ping", () => com.Ping());
        Run("preset 0x12345678", () => com.SetPosition(0x12345678));
        Run("read", () => com.ReadPosition());
        Run("preset -2", () => com.SetPosition(-2));
        Run("read negative", () => com.ReadPosition());
        Run("reset", () => com.ResetCounter());
        Run("read after reset", () => com.ReadPosition());
        Run("compare 1500", () => com.SetCompare(1500));
        Run("multiplier 4", () => com.SetMultiplier(4));
        Run("multiplier 3", () => com.SetMultiplier(3));
        Run("index on", () => com.EnableIndex());
        Run("index off", () => com.DisableIndex());
        Run("initialize", () => com.Initialize(0x05, 0x0A0B0C0D));
        Run("baud 300", () => com.ChangeBaud(300));
        Run("baud 19200", () => com.ChangeBaud(19200));
        Run("ping at 19200", () => com.Ping());
        Run("local baud 9600", () => com.ChangeLocalBaudRate(9600));
        Run("ping at 9600, device at 19200", () => com.Ping());
        Run("passed compare", () => com.PassedCompare());
        Run("open again", () => com.Open());
        Run("open from another object", () => new PelcorPort(number).Open());
        // Closed behind the port's back: the library's own refusal comes
        // through as a PelcorException.
        Run("closed in the library", () => PelcorNative.CloseComm(number));
        Run("refused reset", () => com.ResetCounter());
        Run("refused passed compare", () => com.PassedCompare());
        Run("refused result", () =>
        {
            try { com.SetCompare(1); } catch (PelcorException e) { return $"{e.Function} {e.Result}"; }
            return "no exception";
        });
        Run("close", () => com.Dispose());
        Run("closed compare", () => com.SetCompare(1));
        Run("closed read", () => com.ReadPosition());
        Run("port 5", () => new PelcorPort(5));

        Environment.SetEnvironmentVariable($"PELCOR_COM{number}", "/dev/null");
        Run("open /dev/null", () => com.Open());
        return 0;
    }

    static void Run(string name, Action call) => Run(name, () => { call(); return "done"; });

    static void Run(string name, Func<object> call)
    {
        double start = Now();
        string result;
        try
        {
            result = Show(call());
        }
        catch (Exception e)
        {
            // The first line of the message: an ArgumentException appends
            // the parameter's name and value on lines of their own.
            result = $"{e.GetType().Name}: {e.Message.Split('\n')[0]}";
        }
        double end = Now();
        Console.WriteLine($"{name}={result} @{start:F6} {end:F6}");
        Console.Out.Flush();
    }

    static string Show(object value) => value is PelcorPort ? "constructed" : value.ToString();

    static double Now() => (double)Stopwatch.GetTimestamp() / Stopwatch.Frequency;

    // The file that the kit's DllImport("Pelcor") resolved to.
    static object LoadedLibrary() =>
        File.ReadLines("/proc/self/maps")
            .Select(line => line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            .Where(fields => fields.Length == 6 && Path.GetFileName(fields[5]).StartsWith("libpelcor.so"))
            .Select(fields => fields[5])
            .FirstOrDefault() ?? "not loaded";
}
