"""The Python API on an emulated device image, through the installed wheel."""
import datetime
import os

import pytest

import zoltapi

FILES = [os.urandom(1500), b"", os.urandom(7)]


def test_the_package_is_the_installed_one_with_its_libraries():
    # Not the source tree: the wheel's own copy, with the native libraries beside it.
    here = os.path.dirname(zoltapi.__file__)
    assert "site-packages" in here
    libraries = os.listdir(os.path.join(here, "_lib"))
    assert {"libzoltapi.so", "libzoltemu.so", "zoltapi.dll"} <= set(libraries)
    assert zoltapi.library_version() == os.environ["ZOLTAPI_VERSION"]
    assert zoltapi.__version__ == os.environ["ZOLTAPI_VERSION"].replace("-dev", ".dev0")


def test_edit_and_commit_reach_the_image(image, zolt_ls):
    with zoltapi.Device(image=image) as device:
        assert len(device.files) == 0
        free = device.free_space
        numbers = [device.add(data) for data in FILES]
        assert numbers == [0, 1, 2]
        assert list(device.files) == FILES
        assert [device.size(n) for n in range(3)] == [len(data) for data in FILES]
        assert device.files[-1] == FILES[2] and device.files[0:2] == FILES[0:2]
        assert device.free_space < free
        device.swap(0, 2)                       # C B A
        device.remove(1)                        # C A
        assert list(device.files) == [FILES[2], FILES[0]]
        written, dirty = device.commit()
        assert written >= 1 and dirty >= 1
        assert device.check() == []
    assert zolt_ls() == [(0, len(FILES[2])), (1, len(FILES[0]))]
    # A new session reads back what the commit wrote.
    with zoltapi.Device(image=image) as device:
        assert list(device.files) == [FILES[2], FILES[0]]


def test_leaving_the_block_commits_and_an_exception_discards(image, zolt_ls):
    with zoltapi.Device(image=image) as device:
        device.add(b"kept")
    assert zolt_ls() == [(0, 4)]
    with pytest.raises(RuntimeError):
        with zoltapi.Device(image=image) as device:
            device.add(b"discarded")
            raise RuntimeError("the application's own failure")
    assert zolt_ls() == [(0, 4)]


@pytest.mark.parametrize("start, to, expected", [
    (0, 3, [1, 2, 3, 0]),
    (3, 0, [3, 0, 1, 2]),
    (1, 1, [0, 1, 2, 3]),
    (-1, 1, [0, 3, 1, 2]),
])
def test_move(image, start, to, expected):
    with zoltapi.Device(image=image) as device:
        for n in range(4):
            device.add(bytes([n]))
        device.move(start, to)
        assert [data[0] for data in device.files] == expected


def test_geometry_panel_and_clock(image):
    raw = image.read_bytes()[8:32]
    words = [raw[i] << 8 | raw[i + 1] for i in range(0, 24, 2)]  # the image header, big-endian
    with zoltapi.Device(image=image) as device:
        geometry = device.geometry
        assert list(vars(geometry).values()) == words
        assert device.panel_size == (geometry.panel_width, geometry.panel_height)
        device.set_clock(datetime.datetime(2009, 3, 21, 14, 5, 0))  # a Saturday
    # The clock bytes: century, year, month, day, hour, minute, second, weekday.
    assert image.read_bytes()[56:64] == bytes([20, 9, 3, 21, 14, 5, 0, 6])


def test_errors_carry_the_library_trace(image):
    with zoltapi.Device(image=image) as device:
        device.add(b"x")
        with pytest.raises(IndexError):
            device.files[1]
        with pytest.raises(IndexError):
            device.remove(5)
        with pytest.raises(ValueError):
            device.add(bytes(zoltapi.MAX_FILE_SIZE + 1))
        # More than the device holds: the library refuses, and says why in its trace.
        with pytest.raises(zoltapi.ZoltError) as failure:
            device.add(bytes(device.free_space + 1))
        assert failure.value.trace, "the error carries no trace line"
        assert any("ZOLT1_AddFile" in line for line in failure.value.trace)
        assert device.files[0] == b"x"


def test_missing_or_damaged_image_and_one_device_at_a_time(tmp_path, image):
    with pytest.raises(zoltapi.NoDevice, match="no such image"):
        zoltapi.Device(image=tmp_path / "missing.img").open()
    (tmp_path / "short.img").write_bytes(b"not an image")
    with pytest.raises(zoltapi.NoDevice):
        zoltapi.Device(image=tmp_path / "short.img").open()
    with zoltapi.Device(image=image):
        with pytest.raises(zoltapi.ZoltError, match="one device per process"):
            zoltapi.Device(image=image).open()
    # Closed: the next one opens.
    with zoltapi.Device(image=image) as device:
        assert len(device.files) == 0
    with pytest.raises(zoltapi.ZoltError, match="not open"):
        len(device.files)



def test_check_names_the_problems_of_damaged_tables(image):
    with zoltapi.Device(image=image) as device:
        device.add(bytes(range(256)) * 12)  # 3072 bytes: a chain of several clusters
        device.add(bytes(1000))
        assert device.check() == []
    # The second file's table entry (status F0, then its 24-bit size) given a status the library
    # does not know. (A damaged first entry would hide every file and format the table instead.)
    raw = bytearray(image.read_bytes())
    entry = raw.find(bytes([0xF0, 0x00, 0x03, 0xE8]), 64)
    assert entry > 0, "no table entry for the second file"
    raw[entry] = 0x5A
    image.write_bytes(bytes(raw))
    with zoltapi.Device(image=image) as device:
        problems = device.check()
        assert any("FileTable[1]" in line for line in problems), problems
        assert all(line and not line.startswith(">>>") for line in problems)
    # Nothing was edited, so leaving the block wrote nothing back.
    assert image.read_bytes() == bytes(raw)
