// Pelcor.cs - one of COM1 to COM4 through the Pelcor library, with each
// function's result turned into what it means.
//
// The raw results differ in sense from function to function: Ping gives 1
// for an answer, EnableIndex gives 0 for a confirmation, PassedCompare gives
// a flag or an error code, and most set-up functions give 1 when the library
// refused the call. Here an answer or a confirmation is a bool, a refusal is
// a PelcorException, and a value the device does not know is an
// ArgumentOutOfRangeException before anything is sent.
//
//     using (var com1 = new PelcorPort(1))
//     {
//         com1.Open();
//         if (com1.Ping())
//             Console.WriteLine(com1.ReadPosition());
//     }
//
// Calls may come from any thread or task: the library serves them one at a
// time, in the order they came, so a PelcorPort may be shared between tasks.
// It has no finalizer: dispose of it. A call from a finalizer of your own is
// fine, but blocks while another call runs.

using System;
using System.Collections.Generic;

namespace Pelcor
{
    /// <summary>A call that the library refused, or a port that would not
    /// open.</summary>
    public sealed class PelcorException : Exception
    {
        public PelcorException(string function, int result, string message)
            : base(message)
        {
            Function = function;
            Result = result;
        }

        /// <summary>The library's function, e.g. "InitComm".</summary>
        public string Function { get; }

        /// <summary>Its raw result.</summary>
        public int Result { get; }
    }

    /// <summary>What PassedCompare said: whether the compare output (CTS)
    /// changed since the last call for this port, or the system's error code
    /// when its modem lines could not be read.</summary>
    public struct CompareState
    {
        public CompareState(bool changed, int errorCode)
        {
            Changed = changed;
            ErrorCode = errorCode;
        }

        public bool Changed { get; }

        /// <summary>0 when the modem lines were read; otherwise the system's
        /// error code (then Changed is false).</summary>
        public int ErrorCode { get; }

        public override string ToString() =>
            ErrorCode != 0 ? $"error {ErrorCode}" : Changed ? "changed" : "unchanged";
    }

    /// <summary>One of COM1 to COM4. Open() it, or nothing is sent; Dispose()
    /// (or Close()) closes it.</summary>
    public sealed class PelcorPort : IDisposable
    {
        /// <summary>The speeds that the device can be told to take.</summary>
        public static readonly IReadOnlyList<int> Speeds =
            Array.AsReadOnly(new[] { 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 });

        /// <summary>The multipliers that the device knows; 0 stops
        /// counting.</summary>
        public static readonly IReadOnlyList<int> Multipliers =
            Array.AsReadOnly(new[] { 0, 1, 2, 4 });

        public PelcorPort(int number)
        {
            if (number < 1 || number > 4)
                throw new ArgumentOutOfRangeException(
                    nameof(number), number, $"port number {number} is not 1 to 4");
            Number = number;
        }

        /// <summary>1 to 4, for COM1 to COM4.</summary>
        public int Number { get; }

        /// <summary>True from a successful Open() until Close() or
        /// Dispose().</summary>
        public bool IsOpen { get; private set; }

        private string Name => $"COM{Number}";

        // --- link ---------------------------------------------------------

        /// <summary>Opens the port at 9600 bit/s, the device's speed when it
        /// powers up.</summary>
        public void Open()
        {
            if (IsOpen)
                throw new InvalidOperationException($"{Name} is already open");
            int result = PelcorNative.InitComm(Number);
            switch (result)
            {
                case 0:
                    IsOpen = true;
                    return;
                case 1:
                    throw new PelcorException("InitComm", result,
                        $"{Name} would not open: it is missing, in use, or not a serial port");
                case 8:
                    // The library keeps the port open after this result.
                    PelcorNative.CloseComm(Number);
                    throw new PelcorException("InitComm", result,
                        $"{Name} opened but would not take its settings");
                default:
                    throw new PelcorException("InitComm", result, $"InitComm gave {result}");
            }
        }

        /// <summary>Closes the port; it may be opened again.</summary>
        public void Close()
        {
            if (!IsOpen)
                return;
            PelcorNative.CloseComm(Number);
            IsOpen = false;
        }

        public void Dispose() => Close();

        /// <summary>The PC side alone takes <paramref name="speed"/> until the
        /// port closes; nothing is sent to the device. A speed that the port
        /// does not take leaves it at its former speed.</summary>
        public void ChangeLocalBaudRate(int speed) =>
            Done(PelcorNative.ChangeLocalBaudRate(OpenNumber(), speed), "ChangeLocalBaudRate");

        // --- counter ------------------------------------------------------

        /// <summary>The signed 32-bit count. There is no failure value: a
        /// device that does not answer leaves older bytes in the
        /// count.</summary>
        public int ReadPosition() => PelcorNative.ReadPosition(OpenNumber());

        public void ResetCounter() => Done(PelcorNative.ResetCounter(OpenNumber()), "ResetCounter");

        /// <summary>Presets the count to the low 24 bits of
        /// <paramref name="value"/>. Also loads the compare value: call
        /// SetCompare afterwards for another one.</summary>
        public void SetPosition(int value) =>
            Done(PelcorNative.SetPosition(OpenNumber(), value), "SetPosition");

        /// <summary>Loads the low 24 bits of <paramref name="value"/> as the
        /// compare value.</summary>
        public void SetCompare(int value) =>
            Done(PelcorNative.SetCompare(OpenNumber(), value), "SetCompare");

        /// <summary>How many times the device counts each encoder edge: 0, 1,
        /// 2 or 4. Any other value is refused before anything is
        /// sent.</summary>
        public void SetMultiplier(int multiplier)
        {
            int number = OpenNumber();
            if (!Contains(Multipliers, multiplier))
                throw new ArgumentOutOfRangeException(nameof(multiplier), multiplier,
                    $"multiplier {multiplier} is not one of {string.Join(", ", Multipliers)}");
            Done(PelcorNative.SetMultiplier(number, multiplier), "SetMultiplier");
        }

        // --- adapter ------------------------------------------------------

        /// <summary>True when the device answered.</summary>
        public bool Ping() => PelcorNative.Ping(OpenNumber()) == 1;

        /// <summary>True when the device confirmed.</summary>
        public bool EnableIndex() => PelcorNative.EnableIndex(OpenNumber()) == 0;

        /// <summary>True when the device confirmed.</summary>
        public bool DisableIndex() => PelcorNative.DisableIndex(OpenNumber()) == 0;

        /// <summary>Tells the device to take <paramref name="speed"/>, then
        /// follows on the PC side. Only the speeds in Speeds exist; any other
        /// is refused before anything is sent.</summary>
        public void ChangeBaud(int speed)
        {
            int number = OpenNumber();
            if (!Contains(Speeds, speed))
                throw new ArgumentOutOfRangeException(nameof(speed), speed,
                    $"speed {speed} is not one of {string.Join(", ", Speeds)}");
            Done(PelcorNative.ChangeBaud(number, speed), "ChangeBaud");
        }

        /// <summary>Sends the set-up command: <paramref name="setupByte"/>,
        /// then all 32 bits of <paramref name="setupValue"/>.</summary>
        public void Initialize(byte setupByte, int setupValue) =>
            Done(PelcorNative.Initialize(OpenNumber(), setupByte, setupValue), "Initialize");

        // --- compare output -----------------------------------------------

        /// <summary>Whether the compare output (CTS) changed since the last
        /// call for this port.</summary>
        public CompareState PassedCompare()
        {
            int result = PelcorNative.PassedCompare(OpenNumber());
            return result == 0 || result == 1
                ? new CompareState(result == 1, 0)
                : new CompareState(false, result);
        }

        // --- results --------------------------------------------------------

        // The port number for a call, once the port is open: the library
        // would refuse any call on a closed port, but ReadPosition and Ping
        // could not say so.
        private int OpenNumber()
        {
            if (!IsOpen)
                throw new InvalidOperationException($"{Name} is not open: call Open() first");
            return Number;
        }

        // For the functions whose 0 is "done" and whose 1 is "refused".
        private void Done(int result, string function)
        {
            if (result != 0)
                throw new PelcorException(function, result,
                    $"{function} on {Name} was refused (is the port open?)");
        }

        private static bool Contains(IReadOnlyList<int> values, int value)
        {
            foreach (int v in values)
                if (v == value)
                    return true;
            return false;
        }
    }
}
