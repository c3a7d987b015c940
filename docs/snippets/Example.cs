using System;

static class Example
{
    static void Main()
    {
        if (Zolt.ZOLT1_Detect() == 0)
        {
            Console.WriteLine("no device");
            return;
        }
        ushort total = Zolt.ZOLT1_GetTotal();
        Console.WriteLine($"{total} files, {Zolt.ZOLT1_GetFreeSpace()} bytes free");
        for (ushort number = 0; number < total; number++)
        {
            byte[] data = Zolt.ReadFile(number);
            Console.WriteLine($"file {number} " + (data == null ? "unreadable" : $"{data.Length} bytes"));
        }
    }
}
