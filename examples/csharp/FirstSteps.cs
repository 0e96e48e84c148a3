// FirstSteps.cs - a first program with the Pelcor library from C#, through
// the kit in hosts/csharp: open COM1 (or the port number given), ping the
// device, read the count, preset it to 1000, read it back, load a compare
// value of 1500, ask whether the compare output changed, and close. Each
// call's result is printed with what it means.
//
// Build and run: see examples/README.md.

using System;
using Pelcor;

static class FirstSteps
{
    static int Main(string[] args)
    {
        int number = args.Length > 0 ? int.Parse(args[0]) : 1;
        // ArgumentOutOfRangeException unless 1 to 4.
        using (var com = new PelcorPort(number))
        {
            try
            {
                com.Open();
            }
            catch (PelcorException e)
            {
                Console.WriteLine($"com.Open() failed: {e.Message}");
                return 1;
            }
            Console.WriteLine($"com.Open(): COM{number} is open, at 9600 bit/s");

            if (!com.Ping())
            {
                Console.WriteLine("com.Ping() = False: no answer; check the cable, the power, "
                                  + "and that the device runs at 9600 bit/s");
                return 1;
            }
            Console.WriteLine("com.Ping() = True: the device answered");

            // ReadPosition has no failure value: the count is the result.
            Console.WriteLine($"com.ReadPosition() = {com.ReadPosition()}: the count");

            // No reply is read after a preset or a compare value; a refusal
            // (a port not open) throws PelcorException.
            com.SetPosition(1000);
            Console.WriteLine("com.SetPosition(1000): the count is preset to 1000 "
                              + "(and so is the compare value)");

            int count = com.ReadPosition();
            Console.WriteLine($"com.ReadPosition() = {count}: "
                              + (count == 1000
                                  ? "the count, as preset"
                                  : "the count, not the 1000 preset: the device moved "
                                    + "or did not answer in time"));

            com.SetCompare(1500);
            Console.WriteLine("com.SetCompare(1500): the compare value is 1500");

            // The first call on a port compares with off, so there a change
            // means on.
            CompareState state = com.PassedCompare();
            if (state.ErrorCode != 0)
                Console.WriteLine($"com.PassedCompare() = {state}: the port's modem lines "
                                  + $"could not be read (system error {state.ErrorCode})");
            else
                Console.WriteLine($"com.PassedCompare() = {state}: the compare output (CTS) "
                                  + (state.Changed ? "changed" : "has not changed")
                                  + " since the last call (the first call compares with off)");
        }
        Console.WriteLine($"com.Dispose(): COM{number} is closed");
        return 0;
    }
}
