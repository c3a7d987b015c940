# The usage notes' ctypes declarations (docs/snippets/zoltapi.py, spliced into docs/USAGE.md),
# driven through a whole editing pass on the emulated device that ZOLT_EMULATED_IMAGE names.
# run.sh lays out the folder (zoltapi.dll beside this script) and checks the image afterwards
# with zolt.
#
#   python3 usage_test.py FILE_A FILE_B FILE_C WIDTH HEIGHT
#
# ZOLTAPI_EXPORTS lists the ZOLT1_* names the library exports; every one must be declared.
import datetime
import os
import sys
from ctypes import POINTER, byref, c_uint8, c_uint16, c_uint32, c_void_p, cast

import zoltapi

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)


def main():
    paths = sys.argv[1:4]
    width, height = int(sys.argv[4]), int(sys.argv[5])
    files = [open(path, "rb").read() for path in paths]

    declared = sorted(name for name, _, _ in zoltapi.FUNCTIONS)
    exported = sorted(os.environ["ZOLTAPI_EXPORTS"].split())
    check(declared == exported, f"the declarations are the library's exports ({len(exported)})")

    zolt = zoltapi.load(os.path.join(os.path.dirname(os.path.abspath(__file__)), "zoltapi.dll"))
    argtypes = {name: arguments for name, _, arguments in zoltapi.FUNCTIONS}

    if "ZOLT1_GetVersion" in argtypes:
        version = zolt.ZOLT1_GetVersion()
        check(version == os.environ["ZOLTAPI_VERSION"].encode(), f"GetVersion: {version!r}, the header's version")
    check(zolt.ZOLT1_GetTotal() == 0, "GetTotal before Detect: 0")
    check(zolt.ZOLT1_Detect() == 1, "Detect")
    check(zoltapi.panel_size(zolt) == (width, height), f"GetWH: {width} x {height}")
    check(zolt.ZOLT1_GetTotal() == 0, "a new device holds no file")
    free = zolt.ZOLT1_GetFreeSpace()
    check(free > sum(len(data) for data in files), f"GetFreeSpace: {free} bytes")

    for data in files:
        check(zoltapi.add_file(zolt, data), f"AddFile, {len(data)} bytes")
    check(zolt.ZOLT1_GetTotal() == 3, "GetTotal: 3")
    check(zolt.ZOLT1_GetFreeSpace() < free, "less space free after adding")
    for number, data in enumerate(files):
        check(zoltapi.read_file(zolt, number) == data, f"ReadFile {number} gives back what was added")

    # The block pointer must be NULL on entry: a call with a stale one fails and changes nothing.
    block, size = POINTER(c_uint8)(), c_uint32()
    check(zolt.ZOLT1_ReadFile(0, byref(block), byref(size)) == 1, "ReadFile into a NULL block pointer")
    kept = ctypes_address(block)
    check(zolt.ZOLT1_ReadFile(1, byref(block), byref(size)) == 0, "ReadFile refuses a block pointer that is not NULL")
    check(ctypes_address(block) == kept, "the refused call leaves the block pointer alone")
    zolt.ZOLT1_FreeBuffer(block)
    zolt.ZOLT1_FreeBuffer(None)

    # The extensions at ordinals 16 and up, as far as this library has them. The first check
    # above makes sure every one the library exports is declared, and so run here.
    if "ZOLT1_GetFileSize" in argtypes:
        for number, data in enumerate(files):
            size = c_uint32()
            check(zolt.ZOLT1_GetFileSize(number, byref(size)) == 1 and size.value == len(data),
                  f"GetFileSize {number}: {len(data)}")
        size = c_uint32(12345)
        check(zolt.ZOLT1_GetFileSize(3, byref(size)) == 0 and size.value == 12345,
              "GetFileSize past the last file fails and leaves the size alone")
    if "ZOLT1_GetGeometry" in argtypes:
        record = argtypes["ZOLT1_GetGeometry"][0]._type_()
        ok = zolt.ZOLT1_GetGeometry(byref(record)) == 1
        words = [getattr(record, field) for field, _ in record._fields_]
        expected = [int(word) for word in os.environ["ZOLTAPI_GEOMETRY"].split()]
        check(ok and words == expected, f"GetGeometry: the image's twelve geometry words {expected}")

    zolt.ZOLT1_SwapOrder(0, 2)  # C B A
    check(zoltapi.read_file(zolt, 0) == files[2], "SwapOrder(0, 2): file 0 is the third file")
    check(zolt.ZOLT1_DeleteFile(1) == 1, "DeleteFile 1 (the second file)")  # C A
    check(zolt.ZOLT1_GetTotal() == 2, "GetTotal: 2")
    check(zoltapi.read_file(zolt, 1) == files[0], "file 1 is now the first file")
    check(zoltapi.read_file(zolt, 2) is None, "ReadFile past the last file fails")

    ok, written, dirty = zoltapi.update(zolt)
    check(ok and written >= 1 and dirty >= 1, f"Update: {written} units written, {dirty} dirty")

    if "ZOLT1_VerifyUpdate" in argtypes:
        units, count = (c_uint16 * 8)(), c_uint16(12345)
        check(zolt.ZOLT1_VerifyUpdate(units, 8, byref(count)) == 1 and count.value == 0,
              "VerifyUpdate: the device holds what Update wrote")
        check(zolt.ZOLT1_MarkUnits(units, 0) == 1, "MarkUnits of no unit")
        check(zoltapi.update_verified(zolt) == (True, []), "update_verified: written and read back")

    # The worked example of the usage notes: 21 March 2009, 14:05:00, day 6.
    check(zoltapi.set_clock(zolt, datetime.datetime(2009, 3, 21, 14, 5, 0), 6), "SetRTC")
    check(zolt.ZOLT1_Inquiry() == 1, "Inquiry")
    zolt.ZOLT1_GetProtNum()
    check(zolt.ZOLT1_GetDevice() == 1, "GetDevice")

    if "ZOLT1_CheckTable" in argtypes:
        problems = c_uint32(12345)
        check(zolt.ZOLT1_CheckTable(byref(problems)) == 1 and problems.value == 0,
              "CheckTable after the edits: no problem")

    # A new Detect reads back what Update wrote.
    check(zolt.ZOLT1_Detect() == 1 and zolt.ZOLT1_GetTotal() == 2, "Detect again: 2 files")
    check(zoltapi.read_file(zolt, 0) == files[2] and zoltapi.read_file(zolt, 1) == files[0],
          "the device holds the third and the first file, in that order")


def ctypes_address(pointer):
    return cast(pointer, c_void_p).value


main()
if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("all checks passed")
