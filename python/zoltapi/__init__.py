"""The files of the USB display device, through the zoltapi library.

    with zoltapi.Device(image="device.img") as device:
        device.add(data)
        device.commit()

One device per process: the library keeps one device, one transport and one flash image for
the whole process, so only one Device may be open at a time.
"""
from __future__ import annotations

import datetime as _datetime
import os
import threading
from ctypes import POINTER, byref, c_uint8, c_uint16, c_uint32, string_at
from dataclasses import dataclass
from typing import Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

from . import _native
from ._version import __version__

__all__ = ["Device", "Files", "Geometry", "Commit", "ZoltError", "NoDevice", "LoadError", "library_version",
           "MAX_FILE_SIZE", "__version__"]

LoadError = _native.LoadError
# The file table's size field holds 24 bits.
MAX_FILE_SIZE = 0xFFFFFF

PathLike = Union[str, "os.PathLike[str]"]


class ZoltError(Exception):
    """A call of the library failed. `trace` holds the library's trace lines of that call."""

    def __init__(self, message: str, trace: Sequence[str] = ()) -> None:
        self.trace: List[str] = list(trace)
        detail = "; ".join(self.trace[-3:])
        super().__init__(f"{message} (library: {detail})" if detail else message)
        self.message = message


class NoDevice(ZoltError):
    """No device (or no image) was found."""


@dataclass(frozen=True)
class Geometry:
    """The mounted image's geometry: the device's twelve inquiry words, in its order."""

    cluster_size: int
    cluster_count: int
    word2: int
    unit_size_kb: int
    unit_count: int
    file_table_size: int
    table_cluster: int
    first_data_cluster: int
    panel_width: int
    panel_height: int
    word10: int
    protected_num: int


class Commit(NamedTuple):
    """What a commit wrote: erase units written and dirty units found (each modulo 256, as the
    library counts them)."""

    written: int
    dirty: int


_library: Optional[_native.Native] = None
_lock = threading.Lock()
_open_device: Optional["Device"] = None


def _load(path: Optional[str] = None) -> _native.Native:
    global _library
    with _lock:
        if _library is None:
            _library = _native.Native(path or os.environ.get("ZOLTAPI_LIBRARY") or None)
        return _library


def library_version() -> str:
    """The loaded library's version string (ZOLT1_GetVersion), "1.2.0" or "1.2.0-dev"."""
    return _load().library.ZOLT1_GetVersion().decode("ascii")


class Files(Sequence[bytes]):
    """The device's files in table order, each as bytes; file n is files[n]."""

    def __init__(self, device: "Device") -> None:
        self._device = device

    def __len__(self) -> int:
        return self._device._lib().ZOLT1_GetTotal()

    @overload
    def __getitem__(self, index: int) -> bytes: ...

    @overload
    def __getitem__(self, index: slice) -> List[bytes]: ...

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        return self._device._read(self._device._number(index))

    def __iter__(self) -> Iterator[bytes]:
        for number in range(len(self)):
            yield self[number]

    def size(self, index: int) -> int:
        """A file's size, from the file table alone (no file data is read)."""
        return self._device.size(index)


class Device:
    """The device, or an emulated device image (Linux), opened with `with`.

    `image`: the image file of an emulated device (made with `zolt create`); None for the
    device itself. Leaving the block normally commits what is not yet committed; leaving it with
    an exception discards it (the device keeps what it had).
    """

    def __init__(self, image: Optional[PathLike] = None, *, library: Optional[str] = None) -> None:
        self.image = os.fspath(image) if image is not None else None
        self._library_path = library
        self._native: Optional[_native.Native] = None
        self._changed = False
        self.trace: List[str] = []  # the trace lines of the last call
        self.files = Files(self)

    # --- opening and closing ---------------------------------------------------------------------

    def open(self) -> "Device":
        global _open_device
        native = _load(self._library_path)
        with _lock:
            if _open_device is not None:
                raise ZoltError("another zoltapi.Device is open: the library serves one device per process")
            _open_device = self
        try:
            native.take_trace()
            if self.image is not None:
                if not os.path.exists(self.image):
                    raise NoDevice(f"{self.image}: no such image (zolt create {self.image} makes one)")
                reason = native.attach_image(self.image)
                if reason is not None:
                    raise NoDevice(f"{self.image}: {reason}")
            self._native = native
            self._call("ZOLT1_Detect", NoDevice, "no device found" if self.image is None else
                       f"{self.image}: the library found no device on it")
        except BaseException:
            self._release()
            raise
        self._changed = False
        return self

    def close(self, commit: bool = True) -> None:
        """Commits what is left (unless commit is False), then lets the device go."""
        if self._native is None:
            return
        try:
            if commit and self._changed:
                self.commit()
        finally:
            self._release()

    def _release(self) -> None:
        global _open_device
        native = self._native or _library
        if self.image is not None and native is not None and native.emulator is not None:
            native.attach_image(None)  # the image file is closed
        self._native = None
        with _lock:
            if _open_device is self:
                _open_device = None

    def __enter__(self) -> "Device":
        return self.open()

    def __exit__(self, kind, value, traceback) -> None:
        self.close(commit=kind is None)

    # --- the calls -------------------------------------------------------------------------------

    def _lib(self):
        if self._native is None:
            raise ZoltError("the device is not open (use `with zoltapi.Device(...) as device:`)")
        return self._native.library

    def _call(self, name: str, error=ZoltError, message: Optional[str] = None, *arguments):
        library = self._lib()
        self._native.take_trace()
        result = getattr(library, name)(*arguments)
        self.trace = self._native.take_trace()
        if result == 0:
            raise error(message or f"{name} failed", self.trace)
        return result

    def _number(self, index: int) -> int:
        total = len(self.files)
        if not isinstance(index, int):
            raise TypeError(f"file numbers are integers, not {type(index).__name__}")
        number = index + total if index < 0 else index
        if not 0 <= number < total:
            raise IndexError(f"no file {index}: the device holds {total}")
        return number

    def _read(self, number: int) -> bytes:
        block, size = POINTER(c_uint8)(), c_uint32()  # the block pointer must be null on entry
        self._call("ZOLT1_ReadFile", ZoltError, f"file {number} cannot be read", number, byref(block), byref(size))
        try:
            return string_at(block, size.value)
        finally:
            self._lib().ZOLT1_FreeBuffer(block)

    @property
    def free_space(self) -> int:
        """Bytes free for new files."""
        return self._lib().ZOLT1_GetFreeSpace()

    def size(self, index: int) -> int:
        """File `index`'s size in bytes, from the file table alone."""
        number = self._number(index)
        size = c_uint32()
        self._call("ZOLT1_GetFileSize", ZoltError, f"file {number} has no size", number, byref(size))
        return size.value

    def add(self, data: Union[bytes, bytearray, memoryview]) -> int:
        """Appends a file; returns its number."""
        data = bytes(data)
        if len(data) > MAX_FILE_SIZE:
            raise ValueError(f"a file holds at most {MAX_FILE_SIZE:,} bytes, not {len(data):,}")
        buffer = (c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
        self._call("ZOLT1_AddFile", ZoltError, f"the file of {len(data):,} bytes was not added "
                   f"({self.free_space:,} bytes free)", 0, buffer, len(data))
        self._changed = True
        return len(self.files) - 1

    def remove(self, index: int) -> None:
        """Deletes a file: the files behind it move up by one."""
        number = self._number(index)
        self._call("ZOLT1_DeleteFile", ZoltError, f"file {number} was not deleted", number)
        self._changed = True

    def clear(self) -> None:
        """Deletes every file."""
        self._call("ZOLT1_DeleteAll", ZoltError, "the files were not deleted")
        self._changed = True

    def swap(self, a: int, b: int) -> None:
        """Exchanges files a and b."""
        first, second = self._number(a), self._number(b)
        self._lib().ZOLT1_SwapOrder(first, second)
        self.trace = self._native.take_trace()
        if any("refused" in line for line in self.trace):
            raise ZoltError(f"files {first} and {second} were not swapped", self.trace)
        self._changed = True

    def move(self, index: int, to: int) -> None:
        """Moves a file to position `to`; the files between shift by one."""
        number, target = self._number(index), self._number(to)
        step = 1 if target > number else -1
        for position in range(number, target, step):
            self.swap(position, position + step)

    def commit(self) -> Commit:
        """Writes the image's changes to the device (only the erase units that changed)."""
        written, dirty = c_uint8(), c_uint8()
        self._call("ZOLT1_Update", ZoltError, "the changes were not written to the device: call commit() again "
                   "before anything else", byref(written), byref(dirty))
        self._changed = False
        return Commit(written.value, dirty.value)

    @property
    def geometry(self) -> Geometry:
        record = _native.NativeGeometry()
        self._call("ZOLT1_GetGeometry", ZoltError, "no geometry", byref(record))
        return Geometry(*(getattr(record, name) for name, _ in record._fields_))

    def check(self) -> List[str]:
        """The problems of the file and cluster tables, one line each; empty when they are sound."""
        problems = c_uint32()
        library = self._lib()
        self._native.take_trace()
        sound = library.ZOLT1_CheckTable(byref(problems))
        self.trace = self._native.take_trace()
        if sound:
            return []
        if problems.value == 0:
            raise ZoltError("the table check could not run", self.trace)
        # The lines between the call's opening and its count are the problems.
        return [line for line in self.trace if line and not line.startswith(">>>") and not line.startswith("Table problems")]

    @property
    def panel_size(self) -> Tuple[int, int]:
        """The panel's width and height, from the last inquiry."""
        width, height = c_uint16(), c_uint16()
        self._lib().ZOLT1_GetWH(byref(width), byref(height))
        self.trace = self._native.take_trace()
        return width.value, height.value

    def set_clock(self, when: Optional[_datetime.datetime] = None) -> None:
        """Sets the device's clock (default: now, local time)."""
        when = when or _datetime.datetime.now()
        date = when.year // 100 | when.year % 100 << 8 | when.month << 16 | when.day << 24
        weekday = when.isoweekday() % 7  # the device counts from Sunday
        time = when.hour | when.minute << 8 | when.second << 16 | weekday << 24
        self._call("ZOLT1_SetRTC", ZoltError, "the clock was not set", date, time)


    def __repr__(self) -> str:
        where = self.image or "the device"
        return f"<zoltapi.Device {where} {'open' if self._native else 'closed'}>"
