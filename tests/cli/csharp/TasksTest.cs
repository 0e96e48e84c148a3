// TasksTest.cs - the C# kit's PelcorPort used from four tasks of the thread
// pool at once, as a program that polls its ports from tasks does: readers
// on COM1 and COM2, a presetter on COM3 that reads each preset back, and a
// comparer on COM4 that loads compare values and pings, all flat out. The
// readers' devices are preset beforehand, from one thread. It prints every
// call, one a line, for csharp_test.py to judge:
//     COMn call[ value]=result @start end
// with the value sent (preset and compare only) and the call's span in
// seconds on the monotonic clock, as KitTest.cs does: first the presets,
// then a line "tasks", then the tasks' calls, once the tasks have ended.
// Run: mono TasksTest.exe SECONDS

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Pelcor;

static class TasksTest
{
    sealed class Call
    {
        public Call(string name, Func<PelcorPort, object> run, int? value = null)
        {
            Name = value.HasValue ? $"{name} {value}" : name;
            Run = run;
        }

        public string Name { get; }
        public Func<PelcorPort, object> Run { get; }
    }

    static readonly Call Read = new Call("read", port => port.ReadPosition());
    static readonly Call Ping = new Call("ping", port => port.Ping());

    static Call Preset(int value) =>
        new Call("preset", port => { port.SetPosition(value); return "done"; }, value);

    static Call Compare(int value) =>
        new Call("compare", port => { port.SetCompare(value); return "done"; }, value);

    // COM1 to COM4's tasks: the call that each makes at its step i.
    static readonly Func<int, Call>[] Roles =
    {
        step => Read,
        step => Read,
        step => step % 2 == 1 ? Read : Preset(0x30000 + step / 2 * 0x10203),
        step => step % 2 == 1 ? Ping : Compare(-0x40000 - step / 2 * 0x30201),
    };

    static int Main(string[] args)
    {
        double seconds = double.Parse(args[0], CultureInfo.InvariantCulture);
        var ports = Enumerable.Range(1, 4).Select(n => new PelcorPort(n)).ToArray();
        foreach (PelcorPort port in ports)
            port.Open();
        // Counts whose bytes differ from each other's, so that a reply put
        // together from both devices' bytes passes for neither.
        Console.WriteLine(Run(ports[0], Preset(0x111111)));
        Console.WriteLine(Run(ports[1], Preset(0x222222)));
        Console.WriteLine("tasks");

        // The pool starts with a thread per CPU and adds more only every
        // half second or so: ask for all four at once.
        ThreadPool.GetMinThreads(out int workers, out int completion);
        ThreadPool.SetMinThreads(Math.Max(workers, ports.Length), completion);
        double until = 0;
        var ready = new Barrier(ports.Length, _ => until = Now() + seconds);
        var lines = ports.Select(_ => new List<string>()).ToArray();
        Task[] tasks = Enumerable.Range(0, ports.Length).Select(t => Task.Run(() =>
        {
            ready.SignalAndWait();
            for (int step = 0; Now() < until; ++step)
                lines[t].Add(Run(ports[t], Roles[t](step)));
        })).ToArray();
        Task.WaitAll(tasks);

        foreach (PelcorPort port in ports)
            port.Dispose();
        foreach (string line in lines.SelectMany(l => l))
            Console.WriteLine(line);
        return 0;
    }

    static string Run(PelcorPort port, Call call)
    {
        double start = Now();
        string result;
        try
        {
            result = call.Run(port).ToString();
        }
        catch (Exception e)
        {
            result = $"{e.GetType().Name}: {e.Message.Split('\n')[0]}";
        }
        double end = Now();
        return $"COM{port.Number} {call.Name}={result} @{start:F6} {end:F6}";
    }

    static double Now() => (double)Stopwatch.GetTimestamp() / Stopwatch.Frequency;
}
