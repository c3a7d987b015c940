#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<harness>/.

Each seed is a well-formed input in the layout its harness reads (see the comments in
harness_common.cpp, device_harness.cpp, sequence_harness.cpp and invariant_harness.cpp), chosen
to start the fuzzer where the interesting code is: sound devices on both transports with a few
files, damaged tables, erased flash, and call sequences that mount, edit, fail and commit.

    python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def geometry(cs, cc, ukb, units, fts, tc, fdc, w=320, h=240, prot=0x0102):
    words = [cs, cc, 0, ukb, units, fts, tc, fdc, w, h, 0, prot]
    return b"".join(be16(x) for x in words)


def inquiry(vendor=b"OVRA", product=b"Pelnavio Panel"):
    data = bytearray(36)
    data[0:5] = bytes([0x00, 0x80, 0x02, 0x02, 31])
    data[8:16] = vendor.ljust(8)[:8]
    data[16:32] = product.ljust(16)[:16]
    data[32:36] = b"1.00"
    return bytes(data)


def table(cc, fts, files, extra_links=None, extra_entries=None):
    """Cluster table and file table. files: (status, size, chain) in entry order."""
    links = [0] * cc
    entries = []
    for status, size, chain in files:
        for a, b in zip(chain, chain[1:]):
            links[a] = b
        if chain:
            links[chain[-1]] = 0xFFFF
        elif size == 0:
            links[0] = 0xFFFF
        entries.append((status, size, chain[0] if chain else 0, 1))
    for c, v in (extra_links or {}).items():
        links[c] = v
    entries += extra_entries or []
    while len(entries) < fts:
        entries.append((0xFF, 0, 0, 1))
    out = b"".join(be16(v) for v in links)
    for status, size, first, marker in entries[:fts]:
        out += bytes([status]) + struct.pack(">I", size)[1:] + be16(first) + be16(marker)
    return out


def device_header(flags, shape, layout, geo, ident, flash, roots=None, host=0):
    out = bytes([flags, shape, layout, host]) + geo + ident
    if flags & 0x10:
        out += bytes([len(roots)]) + roots
    return out + be16(len(flash)) + flash


# Flags of the device header.
BULK, NEAR_MISS, AS_REPORTED, VOLUME, ROOTS = 0x01, 0x02, 0x04, 0x08, 0x10
FILL_FF, FILL_00, FILL_AA, FILL_PATTERN = 0x00, 0x20, 0x40, 0x60

SMALL = dict(cs=512, cc=64, ukb=4, units=8, fts=16, tc=0, fdc=8)
SMALL_FILES = [(0xF0, 700, [8, 9]), (0xF0, 0, []), (0xF0, 1500, [10, 11, 12])]


def small_device(flags, files=SMALL_FILES, layout=0x02, ident=None, host=0, **kw):
    g = dict(SMALL, **kw)
    geo = geometry(g["cs"], g["cc"], g["ukb"], g["units"], g["fts"], g["tc"], g["fdc"])
    flash = table(g["cc"], g["fts"], files, kw.get("links"), kw.get("entries"))
    return device_header(flags | AS_REPORTED, 0, layout, geo, ident or inquiry(), flash, host=host)


def device_seeds():
    seeds = {}
    seeds["small_passthrough"] = small_device(FILL_PATTERN)
    seeds["small_bulk"] = small_device(BULK | FILL_PATTERN)
    seeds["bulk_entry_missing"] = small_device(BULK, host=0x02 | (2 << 2))
    seeds["version_query_fails"] = small_device(FILL_PATTERN, host=0x20)
    # Found as volume E after drives that do not open and a plain disk.
    seeds["small_volume"] = small_device(VOLUME | NEAR_MISS | FILL_PATTERN, layout=0x02 | (1 << 2) | (2 << 4))
    seeds["product_only"] = small_device(FILL_AA, ident=inquiry(b"ACME", b"Pelnavio"))
    seeds["vendor_prefix"] = small_device(FILL_AA, ident=inquiry(b"OVRAXYZ", b"Other"))
    seeds["erased"] = device_header(AS_REPORTED, 0, 0, geometry(**SMALL), inquiry(), b"")
    # Deleted and foreign entries between live ones; a chain that loops; links past the table;
    # a size far beyond its chain; a claimed cluster inside a stored chain.
    seeds["damaged"] = small_device(
        FILL_PATTERN,
        files=[(0xF0, 700, [8, 9]), (0x00, 512, [13]), (0x80, 100, [14]), (0xF0, 0xFFFFFF, [15, 16]),
               (0xF0, 3000, [17, 18])],
        links={18: 17, 20: 0x1234, 21: 0xFFFE},
        entries=[(0xF0, 600, 21, 1), (0xF0, 10, 200, 7)])
    seeds["bad_marker_first"] = small_device(FILL_FF, files=[], entries=[(0xF0, 5, 8, 9)])
    # 64 KiB units, 1 KiB clusters, the table in unit 1 at cluster 70, data from unit 1 on.
    big = dict(cs=1024, cc=256, ukb=64, units=4, fts=32, tc=70, fdc=72)
    geo = geometry(**big)
    flash = table(256, 32, [(0xF0, 5000, [72, 73, 80, 81, 200]), (0xF0, 64, [100])])
    seeds["big_units"] = device_header(AS_REPORTED | FILL_PATTERN, 0, 0x01, geo, inquiry(), flash)
    # A geometry that breaks the rules: units larger than the staging buffer.
    seeds["oversized_unit"] = device_header(0, 0x06, 0, geometry(512, 64, 65, 2, 16, 0, 8), inquiry(), b"")
    # A drive-root list that the system fills oddly.
    seeds["odd_roots"] = device_header(VOLUME | ROOTS | AS_REPORTED, 0, 0x01, geometry(**SMALL), inquiry(),
                                       table(64, 16, SMALL_FILES), roots=b"C:\\\x00D:\\\x00\x00Z:\\")
    seeds["long_roots"] = device_header(VOLUME | ROOTS | AS_REPORTED, 0, 0x03, geometry(**SMALL), inquiry(),
                                        table(64, 16, SMALL_FILES),
                                        roots=b"".join(bytes([c]) + b":\\\x00" for c in b"CDEFGHIJKLMNOPQRSTUVWXYZ"))
    tail = bytes([1]) + be16(2000) + be16(1) + be16(0) + be16(2) + bytes([0x05])
    return {name: data + tail for name, data in seeds.items()}


# Operations of the sequence harness, in the order of its Op enum.
(DETECT, GET_DEVICE, INQUIRY, GET_PROT_NUM, GET_WH, SET_RTC, GET_TOTAL, GET_FREE_SPACE, ADD_FILE, READ_FILE,
 FREE_BUFFER, DELETE_FILE, DELETE_ALL, SWAP_ORDER, UPDATE, FAIL_IOCTL, SHORT_IOCTL, FAIL_PIPE, SHORT_PIPE,
 FAIL_HEAP, POWER_CUT, RESTORE, RELOAD, UNPLUG, CHANGE_ANSWER, POKE_FLASH) = range(26)


def number(n, wide=False):
    return bytes([0x80 if wide else 0]) + be16(n)


def sequence_seeds():
    base = small_device(FILL_PATTERN)
    base_bulk = small_device(BULK | FILL_PATTERN)
    edit = (bytes([DETECT, GET_TOTAL, GET_FREE_SPACE, GET_WH, GET_PROT_NUM])
            + bytes([ADD_FILE, 1]) + be16(1300) + be32(0)
            + bytes([READ_FILE]) + number(3) + b"\x00"
            + bytes([READ_FILE]) + number(0) + b"\x01"
            + bytes([SWAP_ORDER]) + number(0) + number(2)
            + bytes([DELETE_FILE]) + number(1)
            + bytes([UPDATE, DETECT, GET_TOTAL])
            + bytes([FREE_BUFFER, 0]))
    faults_pt = (bytes([DETECT, ADD_FILE, 3]) + be16(3) + be32(0)
                 + bytes([FAIL_IOCTL, 3, 4, UPDATE, RESTORE])
                 + bytes([SHORT_IOCTL, 2]) + be16(100) + bytes([DETECT, READ_FILE]) + number(0) + b"\x00"
                 + bytes([FAIL_HEAP, 2, ADD_FILE, 1]) + be16(5000) + be32(0)
                 + bytes([POWER_CUT, 2, UPDATE, RESTORE, UPDATE, DETECT]))
    faults_bulk = (bytes([DETECT, ADD_FILE, 2]) + be16(2) + be32(0)
                   + bytes([FAIL_PIPE, 5, UPDATE, SHORT_PIPE, 2]) + be16(7) + bytes([UPDATE])
                   + bytes([SHORT_PIPE, 1]) + be16(10) + bytes([DETECT, RESTORE, DETECT, UPDATE]))
    hostile = (bytes([DETECT, READ_FILE]) + number(2) + b"\x00"
               + bytes([CHANGE_ANSWER, 3]) + be16(64) + bytes([INQUIRY, GET_WH, UPDATE])
               + bytes([POKE_FLASH]) + be32(130) + b"\x00" + bytes([DETECT])
               + bytes([UNPLUG, UPDATE, DETECT, UNPLUG, DETECT])
               + bytes([RELOAD, 1, DETECT, SET_RTC]) + be32(0x15030914) + be32(0x06000E05)
               + bytes([RELOAD, 0, GET_DEVICE, DELETE_ALL, UPDATE, FREE_BUFFER, 0xFF]))
    return {
        "edit_passthrough": base + edit,
        "edit_bulk": base_bulk + edit,
        "faults_passthrough": base + faults_pt,
        "faults_bulk": base_bulk + faults_bulk,
        "hostile_device": base + hostile,
        "damaged_edit": device_seeds()["damaged"][:-10] + edit,
    }


# Operations of the invariant harness.
(I_DETECT, I_ADD, I_READ, I_DELETE, I_DELETE_ALL, I_SWAP, I_UPDATE, I_TOTAL, I_FREE, I_DEVICE,
 I_FAIL_IOCTL, I_SHORT_IOCTL, I_FAIL_PIPE, I_SHORT_PIPE, I_FAIL_HEAP, I_POWER_CUT, I_RESTORE) = range(17)
FAULTS = 0x04


def invariant_seeds():
    small = bytes([30, 9, 0, 15, 0]) + be16(55)           # 4 KiB units x 8, 512-byte clusters, table in cluster 0
    tiny_clusters = bytes([0x05, 0, 0, 3, 0x81]) + be16(300)  # 2 KiB units x 2, 1-byte clusters
    multi = bytes([0x1F, 7, 2, 20, 0x15]) + be16(400)     # 8 KiB units x 8, 128-byte clusters, table in unit 2
    edit = (bytes([I_DETECT, I_ADD, 1]) + be16(5) + bytes([I_ADD, 0]) + be16(0)
            + bytes([I_ADD, 2]) + be16(3000) + bytes([I_READ, 0, I_SWAP, 0, 2, I_UPDATE, I_DETECT])
            + bytes([I_DELETE, 1, I_ADD, 3]) + be16(60000) + bytes([I_TOTAL, I_FREE, I_UPDATE])
            + bytes([I_DEVICE, 3]) + be32(0x15030914) + be32(0x06000E05)
            + bytes([I_DELETE_ALL, I_ADD, 1]) + be16(2) + bytes([I_UPDATE, I_DETECT, I_READ, 0]))
    faults = (bytes([I_DETECT, I_ADD, 1]) + be16(3) + bytes([I_UPDATE, I_ADD, 2]) + be16(900)
              + bytes([I_FAIL_IOCTL, 3, I_UPDATE, I_DETECT, I_RESTORE])
              + bytes([I_POWER_CUT, 1, I_UPDATE, I_RESTORE, I_DETECT])
              + bytes([I_FAIL_PIPE, 4, I_UPDATE, I_SHORT_PIPE, 3]) + be16(5) + bytes([I_READ, 0])
              + bytes([I_DETECT, I_SHORT_IOCTL, 0]) + be16(100) + bytes([I_READ, 0, I_RESTORE])
              + bytes([I_FAIL_HEAP, 1, I_ADD, 1]) + be16(4) + bytes([I_RESTORE, I_UPDATE, I_DETECT]))
    return {
        "edit_passthrough": bytes([0, 2]) + small + edit,
        "edit_bulk": bytes([1, 0]) + small + edit,
        "tiny_clusters": bytes([0, 1]) + tiny_clusters + edit,
        "table_in_unit_2": bytes([1, 3]) + multi + edit,
        "faults_passthrough": bytes([FAULTS, 2]) + small + faults,
        "faults_bulk": bytes([FAULTS | 1, 0]) + multi + faults,
    }


def main():
    for harness, seeds in (("device", device_seeds()), ("sequence", sequence_seeds()),
                           ("invariant", invariant_seeds())):
        folder = os.path.join(HERE, "corpus", harness)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{harness}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
