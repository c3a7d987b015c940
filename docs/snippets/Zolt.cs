using System;
using System.Runtime.InteropServices;

static class Zolt
{
    const string Dll = "zoltapi.dll";
    const CallingConvention Cdecl = CallingConvention.Cdecl;

    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_AddFile(uint unused, byte[] data, uint size);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_DeleteAll();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_DeleteFile(ushort fileNumber);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_Detect();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern void ZOLT1_FreeBuffer(IntPtr block);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_GetDevice();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern uint ZOLT1_GetFreeSpace();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern ushort ZOLT1_GetProtNum();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern ushort ZOLT1_GetTotal();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern void ZOLT1_GetWH(out ushort width, out ushort height);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_Inquiry();
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_ReadFile(ushort fileNumber, ref IntPtr block, out uint size);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_SetRTC(uint date, uint time);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern void ZOLT1_SwapOrder(ushort indexA, ushort indexB);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_Update(ref byte written, ref byte dirty);

    // Extensions, ordinals 16 and up.
    [StructLayout(LayoutKind.Sequential)]
    public struct Geometry
    {
        public ushort ClusterSize, ClusterCount, Word2, UnitSizeKB, UnitCount, FileTableSize;
        public ushort TableCluster, FirstDataCluster, PanelWidth, PanelHeight, Word10, ProtectedNum;
    }
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_CheckTable(out uint problems);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_GetFileSize(ushort fileNumber, out uint size);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_GetGeometry(out Geometry geometry);
    // The library's static string: an IntPtr, since a string result would be freed by the marshaller.
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern IntPtr ZOLT1_GetVersion();
    public static string Version() => Marshal.PtrToStringAnsi(ZOLT1_GetVersion());
    // Ordinals 20 and up: proving a commit, and units of the image in and out.
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_VerifyUpdate([Out] ushort[] units, ushort capacity, out ushort count);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_MarkUnits(ushort[] units, ushort count);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_GetUnitStates([Out] byte[] states, uint count);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_ReadUnit(ushort unit, [Out] byte[] bytes, uint size);
    [DllImport(Dll, CallingConvention = Cdecl)] public static extern byte ZOLT1_WriteUnit(ushort unit, byte[] bytes, uint size);

    // A file's bytes, copied out of the library's block, which goes back at once; null when
    // the file cannot be read.
    public static byte[] ReadFile(ushort fileNumber)
    {
        IntPtr block = IntPtr.Zero;  // must be null on entry
        if (ZOLT1_ReadFile(fileNumber, ref block, out uint size) == 0) return null;
        try
        {
            var bytes = new byte[size];
            Marshal.Copy(block, bytes, 0, (int)size);
            return bytes;
        }
        finally
        {
            ZOLT1_FreeBuffer(block);
        }
    }

    // Sets the device clock, the day of the week included (0 Sunday to 6 Saturday).
    public static bool SetClock(DateTime when)
    {
        uint date = (uint)(when.Year / 100 | when.Year % 100 << 8 | when.Month << 16 | when.Day << 24);
        uint time = (uint)(when.Hour | when.Minute << 8 | when.Second << 16 | (int)when.DayOfWeek << 24);
        return ZOLT1_SetRTC(date, time) != 0;
    }
}
