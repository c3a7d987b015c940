# zoltapi.py: the ctypes declarations of zoltapi.dll. Save it beside your script.
import ctypes
from ctypes import POINTER, Structure, byref, c_uint8, c_uint16, c_uint32


class ZoltGeometry(Structure):
    """ZOLT1_Geometry: the device's twelve geometry words, in its order."""
    _fields_ = [(name, c_uint16) for name in (
        "ClusterSize", "ClusterCount", "Word2", "UnitSizeKB", "UnitCount", "FileTableSize",
        "TableCluster", "FirstDataCluster", "PanelWidth", "PanelHeight", "Word10", "ProtectedNum")]


# name, result, arguments: one row per exported function.
FUNCTIONS = [
    ("ZOLT1_AddFile", c_uint8, [c_uint32, POINTER(c_uint8), c_uint32]),
    ("ZOLT1_DeleteAll", c_uint8, []),
    ("ZOLT1_DeleteFile", c_uint8, [c_uint16]),
    ("ZOLT1_Detect", c_uint8, []),
    ("ZOLT1_FreeBuffer", None, [POINTER(c_uint8)]),
    ("ZOLT1_GetDevice", c_uint8, []),
    ("ZOLT1_GetFreeSpace", c_uint32, []),
    ("ZOLT1_GetProtNum", c_uint16, []),
    ("ZOLT1_GetTotal", c_uint16, []),
    ("ZOLT1_GetWH", None, [POINTER(c_uint16), POINTER(c_uint16)]),
    ("ZOLT1_Inquiry", c_uint8, []),
    ("ZOLT1_ReadFile", c_uint8, [c_uint16, POINTER(POINTER(c_uint8)), POINTER(c_uint32)]),
    ("ZOLT1_SetRTC", c_uint8, [c_uint32, c_uint32]),
    ("ZOLT1_SwapOrder", None, [c_uint16, c_uint16]),
    ("ZOLT1_Update", c_uint8, [POINTER(c_uint8), POINTER(c_uint8)]),
    # Extensions, ordinals 16 and up.
    ("ZOLT1_CheckTable", c_uint8, [POINTER(c_uint32)]),
    ("ZOLT1_GetFileSize", c_uint8, [c_uint16, POINTER(c_uint32)]),
    ("ZOLT1_GetGeometry", c_uint8, [POINTER(ZoltGeometry)]),
    ("ZOLT1_GetVersion", ctypes.c_char_p, []),
    # Ordinals 20 and up: proving a commit, and units of the image in and out.
    ("ZOLT1_VerifyUpdate", c_uint8, [POINTER(c_uint16), c_uint16, POINTER(c_uint16)]),
    ("ZOLT1_MarkUnits", c_uint8, [POINTER(c_uint16), c_uint16]),
    ("ZOLT1_GetUnitStates", c_uint8, [POINTER(c_uint8), c_uint32]),
    ("ZOLT1_ReadUnit", c_uint8, [c_uint16, POINTER(c_uint8), c_uint32]),
    ("ZOLT1_WriteUnit", c_uint8, [c_uint16, POINTER(c_uint8), c_uint32]),
]


def load(path):
    """zoltapi.dll at this absolute path, every function declared: CDLL calls cdecl."""
    zolt = ctypes.CDLL(path)
    for name, restype, argtypes in FUNCTIONS:
        function = getattr(zolt, name)
        function.restype = restype
        function.argtypes = argtypes
    return zolt


def add_file(zolt, data):
    """Appends a file (bytes) to the image; True when it was stored."""
    buffer = (c_uint8 * len(data)).from_buffer_copy(data)
    return zolt.ZOLT1_AddFile(0, buffer, len(data)) == 1


def read_file(zolt, number):
    """File `number` as bytes, or None; the library's block goes back at once."""
    block, size = POINTER(c_uint8)(), c_uint32()  # a NULL pointer, as the call requires
    if not zolt.ZOLT1_ReadFile(number, byref(block), byref(size)):
        return None
    try:
        return ctypes.string_at(block, size.value)
    finally:
        zolt.ZOLT1_FreeBuffer(block)


def panel_size(zolt):
    width, height = c_uint16(), c_uint16()
    zolt.ZOLT1_GetWH(byref(width), byref(height))
    return width.value, height.value


def update(zolt):
    """Writes the image's changes to the device: (ok, units written, dirty units found)."""
    written, dirty = c_uint8(), c_uint8()
    ok = zolt.ZOLT1_Update(byref(written), byref(dirty)) == 1
    return ok, written.value, dirty.value


def update_verified(zolt, rounds=3):
    """ZOLT1_Update, then read back and send again what differs, up to `rounds` times:
    (ok, the unit numbers that still differ). Needs ZOLT1_VerifyUpdate (ordinal 20 and up)."""
    ok, _, _ = update(zolt)
    units, count = (c_uint16 * 64)(), c_uint16()
    for _ in range(rounds):
        if not ok:
            return False, []
        if zolt.ZOLT1_VerifyUpdate(units, len(units), byref(count)) == 1:
            return True, []
        marked = min(count.value, len(units))
        if zolt.ZOLT1_MarkUnits(units, marked) != 1:
            break
        ok, _, _ = update(zolt)
    ok = ok and zolt.ZOLT1_VerifyUpdate(units, len(units), byref(count)) == 1
    return ok, list(units[:min(count.value, len(units))])


def set_clock(zolt, when, weekday):
    """Sets the device clock to a datetime; weekday 0 (Sunday) to 6."""
    date = when.year // 100 | when.year % 100 << 8 | when.month << 16 | when.day << 24
    time = when.hour | when.minute << 8 | when.second << 16 | weekday << 24
    return zolt.ZOLT1_SetRTC(date, time) == 1
