"""The library's C functions through ctypes, and where its trace lines come from.

On Windows the library is zoltapi.dll (32-bit, cdecl) and it traces to a window of class
TMainFrame titled "TRACE Window": this module opens one, hidden, in the calling thread, so the
library's SendMessage reaches it directly. On Linux it is libzoltapi.so with the emulated host
libzoltemu.so, whose C functions attach an image and hand over the trace lines.
"""
from __future__ import annotations

import ctypes
import os
import struct
import sys
from ctypes import POINTER, Structure, c_char_p, c_size_t, c_uint8, c_uint16, c_uint32, c_void_p
from typing import List, Optional

_HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_DIR = os.path.join(_HERE, "_lib")


class NativeGeometry(Structure):
    _fields_ = [(name, c_uint16) for name in (
        "ClusterSize", "ClusterCount", "Word2", "UnitSizeKB", "UnitCount", "FileTableSize",
        "TableCluster", "FirstDataCluster", "PanelWidth", "PanelHeight", "Word10", "ProtectedNum")]


# name, result, arguments: one row per exported function, as zoltapi.h declares them.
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
    ("ZOLT1_CheckTable", c_uint8, [POINTER(c_uint32)]),
    ("ZOLT1_GetFileSize", c_uint8, [c_uint16, POINTER(c_uint32)]),
    ("ZOLT1_GetGeometry", c_uint8, [POINTER(NativeGeometry)]),
    ("ZOLT1_GetVersion", c_char_p, []),
]


class LoadError(OSError):
    """The library cannot be loaded in this process."""


class _WindowsViewer:
    """A hidden TRACE Window in this thread, collecting the lines the DLL sends it."""

    WM_COPYDATA = 0x004A

    def __init__(self) -> None:
        from ctypes import wintypes

        self.lines: List[str] = []
        user32 = ctypes.WinDLL("user32", use_last_error=True)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        lresult = ctypes.c_ssize_t
        self._proc_type = ctypes.WINFUNCTYPE(lresult, wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM)

        class COPYDATASTRUCT(Structure):
            _fields_ = [("dwData", c_size_t), ("cbData", wintypes.DWORD), ("lpData", c_void_p)]

        class WNDCLASSW(Structure):
            _fields_ = [("style", wintypes.UINT), ("lpfnWndProc", self._proc_type), ("cbClsExtra", ctypes.c_int),
                        ("cbWndExtra", ctypes.c_int), ("hInstance", wintypes.HINSTANCE), ("hIcon", wintypes.HICON),
                        ("hCursor", wintypes.HANDLE), ("hbrBackground", wintypes.HBRUSH),
                        ("lpszMenuName", wintypes.LPCWSTR), ("lpszClassName", wintypes.LPCWSTR)]

        user32.DefWindowProcW.restype = lresult
        user32.DefWindowProcW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM]
        user32.RegisterClassW.argtypes = [POINTER(WNDCLASSW)]
        user32.RegisterClassW.restype = wintypes.ATOM
        user32.CreateWindowExW.restype = wintypes.HWND
        user32.CreateWindowExW.argtypes = [wintypes.DWORD, wintypes.LPCWSTR, wintypes.LPCWSTR, wintypes.DWORD,
                                           ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, wintypes.HWND,
                                           wintypes.HMENU, wintypes.HINSTANCE, c_void_p]
        kernel32.GetModuleHandleW.restype = wintypes.HMODULE
        kernel32.GetModuleHandleW.argtypes = [wintypes.LPCWSTR]

        def receive(window, message, wparam, lparam):
            if message == self.WM_COPYDATA and lparam:
                record = ctypes.cast(lparam, POINTER(COPYDATASTRUCT)).contents
                if record.lpData and record.cbData:
                    text = ctypes.string_at(record.lpData, record.cbData).split(b"\0", 1)[0]
                    self.lines.append(text.decode("mbcs", "replace"))
                return 1
            return user32.DefWindowProcW(window, message, wparam, lparam)

        self._proc = self._proc_type(receive)  # kept: the window calls it for as long as it lives
        instance = kernel32.GetModuleHandleW(None)
        window_class = WNDCLASSW(lpfnWndProc=self._proc, hInstance=instance, lpszClassName="TMainFrame")
        user32.RegisterClassW(ctypes.byref(window_class))  # 0 when this process registered it already
        # Never shown, and not message-only: FindWindowA finds only top-level windows.
        self._window = user32.CreateWindowExW(0, "TMainFrame", "TRACE Window", 0, 0, 0, 0, 0, None, None, instance, None)
        self.working = bool(self._window)

    def take(self) -> List[str]:
        lines, self.lines = self.lines, []
        return lines


class Native:
    """The loaded library: its functions, the emulated host's (Linux), the trace."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.emulator = None
        self._viewer: Optional[_WindowsViewer] = None
        if sys.platform == "win32":
            if struct.calcsize("P") != 4:
                raise LoadError("zoltapi.dll is a 32-bit library: it loads only into a 32-bit Python, not this "
                                f"{8 * struct.calcsize('P')}-bit one")
            path = path or os.path.join(LIBRARY_DIR, "zoltapi.dll")
            self.library = self._load(path)
            self._viewer = _WindowsViewer()
        else:
            if path is None:
                # The host first, by its full path: the library's own reference to libzoltemu.so
                # then finds this copy already loaded, wherever its search path would lead.
                emulator_path = os.path.join(LIBRARY_DIR, "libzoltemu.so")
                self.emulator = self._load(emulator_path, ctypes.RTLD_GLOBAL)
                path = os.path.join(LIBRARY_DIR, "libzoltapi.so")
                self.library = self._load(path)
            else:
                self.library = self._load(path)
                # A library of its own (a build tree's) brings its host; reach it through it.
                self.emulator = self.library
            try:
                self.emulator.ZoltEmu_AttachImage.argtypes = [c_char_p, c_char_p, c_size_t]
                self.emulator.ZoltEmu_AttachImage.restype = ctypes.c_int
                self.emulator.ZoltEmu_TraceStart.argtypes = []
                self.emulator.ZoltEmu_TraceStart.restype = None
                self.emulator.ZoltEmu_TraceTake.argtypes = [c_char_p, c_size_t]
                self.emulator.ZoltEmu_TraceTake.restype = c_size_t
            except AttributeError as error:
                raise LoadError(f"{path}: its emulated host has no ZoltEmu_* functions ({error})") from None
            self.emulator.ZoltEmu_TraceStart()
        self.path = path
        for name, restype, argtypes in FUNCTIONS:
            try:
                function = getattr(self.library, name)
            except AttributeError:
                raise LoadError(f"{path} does not export {name}: a zoltapi older than this package") from None
            function.restype = restype
            function.argtypes = argtypes

    @staticmethod
    def _load(path: str, mode: int = ctypes.DEFAULT_MODE) -> ctypes.CDLL:
        try:
            return ctypes.CDLL(path, mode=mode)  # CDLL: cdecl, as the library's functions are
        except OSError as error:
            raise LoadError(f"cannot load {path}: {error}") from None

    def take_trace(self) -> List[str]:
        """The trace lines since the last take."""
        if self._viewer is not None:
            return self._viewer.take()
        if self.emulator is None:
            return []
        size = self.emulator.ZoltEmu_TraceTake(None, 0)
        while True:
            buffer = ctypes.create_string_buffer(size)
            needed = self.emulator.ZoltEmu_TraceTake(buffer, size)
            if needed <= size:
                break
            size = needed  # lines came in between the two calls
        text = buffer.value.decode("utf-8", "replace")
        return text.splitlines()

    def attach_image(self, path: Optional[str]) -> Optional[str]:
        """Attaches the image (None: detaches it); the reason when it cannot be opened."""
        if self.emulator is None:
            return "emulated device images exist only with the Linux library"
        error = ctypes.create_string_buffer(512)
        encoded = None if path is None else os.fsencode(path)
        if self.emulator.ZoltEmu_AttachImage(encoded, error, len(error)):
            return None
        return error.value.decode("utf-8", "replace")
