// PelcorNative.cs - the fourteen functions of the Pelcor library, declared
// for P/Invoke exactly as the library exports them: each takes and gives
// 32-bit integers by value, and the first argument is the port number, 1 to 4.
//
// The raw results differ in sense from function to function (see the table in
// include/pelcor.h); PelcorPort (Pelcor.cs) says what each one means. Call
// these directly only to port code that already speaks the raw results.
//
// "Pelcor" is Pelcor.DLL on Windows. On Linux under Mono, Pelcor.dll.config
// maps it to libpelcor.so.2 (copy it beside your program as
// YourProgram.exe.config). The 32-bit DLL's functions are __stdcall; 64-bit
// Windows and Linux have one calling convention, and the runtime ignores this
// one there.

using System.Runtime.InteropServices;

namespace Pelcor
{
    public static class PelcorNative
    {
        [DllImport("Pelcor", EntryPoint = "ReadPosition", CallingConvention = CallingConvention.StdCall)]
        public static extern int ReadPosition(int portNumber);

        [DllImport("Pelcor", EntryPoint = "ResetCounter", CallingConvention = CallingConvention.StdCall)]
        public static extern int ResetCounter(int portNumber);

        [DllImport("Pelcor", EntryPoint = "Initialize", CallingConvention = CallingConvention.StdCall)]
        public static extern int Initialize(int portNumber, int setupByte, int setupValue);

        [DllImport("Pelcor", EntryPoint = "SetMultiplier", CallingConvention = CallingConvention.StdCall)]
        public static extern int SetMultiplier(int portNumber, int multiplier);

        [DllImport("Pelcor", EntryPoint = "SetPosition", CallingConvention = CallingConvention.StdCall)]
        public static extern int SetPosition(int portNumber, int value);

        [DllImport("Pelcor", EntryPoint = "Ping", CallingConvention = CallingConvention.StdCall)]
        public static extern int Ping(int portNumber);

        [DllImport("Pelcor", EntryPoint = "SetCompare", CallingConvention = CallingConvention.StdCall)]
        public static extern int SetCompare(int portNumber, int value);

        [DllImport("Pelcor", EntryPoint = "PassedCompare", CallingConvention = CallingConvention.StdCall)]
        public static extern int PassedCompare(int portNumber);

        [DllImport("Pelcor", EntryPoint = "EnableIndex", CallingConvention = CallingConvention.StdCall)]
        public static extern int EnableIndex(int portNumber);

        [DllImport("Pelcor", EntryPoint = "DisableIndex", CallingConvention = CallingConvention.StdCall)]
        public static extern int DisableIndex(int portNumber);

        [DllImport("Pelcor", EntryPoint = "InitComm", CallingConvention = CallingConvention.StdCall)]
        public static extern int InitComm(int portNumber);

        [DllImport("Pelcor", EntryPoint = "CloseComm", CallingConvention = CallingConvention.StdCall)]
        public static extern int CloseComm(int portNumber);

        [DllImport("Pelcor", EntryPoint = "ChangeLocalBaudRate", CallingConvention = CallingConvention.StdCall)]
        public static extern int ChangeLocalBaudRate(int portNumber, int baudRate);

        [DllImport("Pelcor", EntryPoint = "ChangeBaud", CallingConvention = CallingConvention.StdCall)]
        public static extern int ChangeBaud(int portNumber, int baudRate);
    }
}
