// The usage notes' P/Invoke declarations (docs/snippets/Zolt.cs, spliced into docs/USAGE.md),
// driven through a whole editing pass on the emulated device that ZOLT_EMULATED_IMAGE names.
// run.sh builds it with Zolt.cs, lays out the folder (zoltapi.dll beside the program) and
// checks the image afterwards with zolt.
//
//   mono usage_test.exe FILE_A FILE_B FILE_C WIDTH HEIGHT
//
// ZOLTAPI_EXPORTS lists the ZOLT1_* names the library exports; every one must be declared.
using System;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

static class UsageTest
{
    static int failures;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok    " : "FAIL  ") + what);
        if (!condition) failures++;
    }

    static bool Same(byte[] a, byte[] b) => a != null && b != null && a.SequenceEqual(b);

    static bool Extension(string name, out MethodInfo method)
    {
        method = typeof(Zolt).GetMethod(name, BindingFlags.Public | BindingFlags.Static);
        return method != null;
    }

    static int Main(string[] args)
    {
        byte[][] files = args.Take(3).Select(File.ReadAllBytes).ToArray();
        ushort width = ushort.Parse(args[3]), height = ushort.Parse(args[4]);

        string[] declared = typeof(Zolt).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null).Select(m => m.Name)
            .OrderBy(n => n, StringComparer.Ordinal).ToArray();
        string[] exported = Environment.GetEnvironmentVariable("ZOLTAPI_EXPORTS")
            .Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries).OrderBy(n => n, StringComparer.Ordinal).ToArray();
        Check(declared.SequenceEqual(exported), $"the declarations are the library's exports ({exported.Length})");

        if (Extension("ZOLT1_GetVersion", out MethodInfo _))
            Check(Zolt.Version() == Environment.GetEnvironmentVariable("ZOLTAPI_VERSION"),
                  $"GetVersion: {Zolt.Version()}, the header's version");
        Check(Zolt.ZOLT1_GetTotal() == 0, "GetTotal before Detect: 0");
        Check(Zolt.ZOLT1_Detect() == 1, "Detect");
        Zolt.ZOLT1_GetWH(out ushort w, out ushort h);
        Check(w == width && h == height, $"GetWH: {width} x {height}");
        Check(Zolt.ZOLT1_GetTotal() == 0, "a new device holds no file");
        uint free = Zolt.ZOLT1_GetFreeSpace();
        Check(free > files.Sum(f => f.Length), $"GetFreeSpace: {free} bytes");

        foreach (byte[] data in files)
            Check(Zolt.ZOLT1_AddFile(0, data, (uint)data.Length) == 1, $"AddFile, {data.Length} bytes");
        Check(Zolt.ZOLT1_GetTotal() == 3, "GetTotal: 3");
        Check(Zolt.ZOLT1_GetFreeSpace() < free, "less space free after adding");
        for (ushort n = 0; n < 3; n++)
            Check(Same(Zolt.ReadFile(n), files[n]), $"ReadFile {n} gives back what was added");

        // The block pointer must be null on entry: a call with a stale one fails and changes nothing.
        IntPtr block = IntPtr.Zero;
        Check(Zolt.ZOLT1_ReadFile(0, ref block, out uint size) == 1 && block != IntPtr.Zero, "ReadFile into a null block pointer");
        IntPtr kept = block;
        Check(Zolt.ZOLT1_ReadFile(1, ref block, out size) == 0, "ReadFile refuses a block pointer that is not null");
        Check(block == kept, "the refused call leaves the block pointer alone");
        Zolt.ZOLT1_FreeBuffer(block);
        Zolt.ZOLT1_FreeBuffer(IntPtr.Zero);

        // The extensions at ordinals 16 and up, as far as this library has them, through
        // reflection so that this program builds with the fifteen alone. The first check above
        // makes sure every one the library exports is declared, and so runs here.
        object[] call;
        if (Extension("ZOLT1_GetFileSize", out MethodInfo getFileSize))
        {
            for (ushort n = 0; n < 3; n++)
            {
                call = new object[] { n, 0u };
                Check((byte)getFileSize.Invoke(null, call) == 1 && (uint)call[1] == files[n].Length,
                      $"GetFileSize {n}: {files[n].Length}");
            }
            call = new object[] { (ushort)3, 12345u };
            Check((byte)getFileSize.Invoke(null, call) == 0, "GetFileSize past the last file fails");
        }
        if (Extension("ZOLT1_GetGeometry", out MethodInfo getGeometry))
        {
            Type record = getGeometry.GetParameters()[0].ParameterType.GetElementType();
            call = new object[] { Activator.CreateInstance(record) };
            bool ok = (byte)getGeometry.Invoke(null, call) == 1;
            string words = string.Join(" ", record.GetFields().OrderBy(f => Marshal.OffsetOf(record, f.Name).ToInt64())
                                                     .Select(f => f.GetValue(call[0]).ToString()));
            string expected = Environment.GetEnvironmentVariable("ZOLTAPI_GEOMETRY");
            Check(ok && words == expected, $"GetGeometry: the image's twelve geometry words {expected}");
        }

        Zolt.ZOLT1_SwapOrder(0, 2);  // C B A
        Check(Same(Zolt.ReadFile(0), files[2]), "SwapOrder(0, 2): file 0 is the third file");
        Check(Zolt.ZOLT1_DeleteFile(1) == 1, "DeleteFile 1 (the second file)");  // C A
        Check(Zolt.ZOLT1_GetTotal() == 2, "GetTotal: 2");
        Check(Same(Zolt.ReadFile(1), files[0]), "file 1 is now the first file");
        Check(Zolt.ReadFile(2) == null, "ReadFile past the last file fails");

        byte written = 0, dirty = 0;
        Check(Zolt.ZOLT1_Update(ref written, ref dirty) == 1 && written >= 1 && dirty >= 1,
              $"Update: {written} units written, {dirty} dirty");

        if (Extension("ZOLT1_VerifyUpdate", out MethodInfo verifyUpdate))
        {
            call = new object[] { new ushort[8], (ushort)8, (ushort)12345 };
            Check((byte)verifyUpdate.Invoke(null, call) == 1 && (ushort)call[2] == 0, "VerifyUpdate: the device holds what Update wrote");
        }

        // The worked example of the usage notes: 21 March 2009, 14:05:00, a Saturday (day 6).
        Check(Zolt.SetClock(new DateTime(2009, 3, 21, 14, 5, 0)), "SetRTC");
        Check(Zolt.ZOLT1_Inquiry() == 1, "Inquiry");
        Zolt.ZOLT1_GetProtNum();
        Check(Zolt.ZOLT1_GetDevice() == 1, "GetDevice");

        if (Extension("ZOLT1_CheckTable", out MethodInfo checkTable))
        {
            call = new object[] { 12345u };
            Check((byte)checkTable.Invoke(null, call) == 1 && (uint)call[0] == 0, "CheckTable after the edits: no problem");
        }

        // A new Detect reads back what Update wrote.
        Check(Zolt.ZOLT1_Detect() == 1 && Zolt.ZOLT1_GetTotal() == 2, "Detect again: 2 files");
        Check(Same(Zolt.ReadFile(0), files[2]) && Same(Zolt.ReadFile(1), files[0]),
              "the device holds the third and the first file, in that order");

        if (failures != 0)
        {
            Console.Error.WriteLine($"{failures} check(s) failed");
            return 1;
        }
        Console.WriteLine("all checks passed");
        return 0;
    }
}
