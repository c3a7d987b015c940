#!/usr/bin/env python3
"""The release as an application developer gets it, checked from the windows build tree.

    check_release.py BUILD_DIR LAYOUT_DIR

LAYOUT_DIR holds the release as `tests/wine/wine.sh layout` made it: installed with
`cmake --install --strip` in prefix/, zipped by CPack in package/. Requires of both exactly the
files that docs/USAGE.md's package table lists, and of the zip the installed files' bytes; then
of those files: zoltapi.dll and zolt.exe stripped (no debug section, no symbol table) and
smaller than the build's unstripped binaries;
the DLL's debuglink naming debug/zoltapi.dll.debug with that file's CRC, and the debug file
holding the debug data; a version resource in both binaries, read back with llvm-readobj, and
an image version, read back with objdump, that carry zoltapi.h's version (a -dev version
marked as a pre-release); the stripped DLL's export and import tables unchanged
(tests/windows/check_dll.sh); gdb finding ZOLT1_Detect's source line through the package's
debug file; README.txt and THIRD_PARTY_NOTICES.txt; SHA256SUMS beside the zip. Then a second
build of the same sources in another directory must give the same package, byte for byte.

Fails, naming it, when a tool is missing (bash scripts/setup.sh windows installs them).
"""
import filecmp
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
TRIPLE = "i686-w64-mingw32"
BINARIES = {"bin/zoltapi.dll": 0x2, "bin/zolt.exe": 0x1}  # VERSIONINFO file types: DLL, program
DEBUG_FILE = "debug/zoltapi.dll.debug"
GDB = f"{TRIPLE}-gdb"
# The libraries compiled into the package's binaries: each needs its section of the notices.
NOTICES = ("CLI11", "stb", "nlohmann-json", "The GCC runtime", "The mingw-w64 runtime")

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)
    return condition


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"check_release: {' '.join(map(str, command))} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def header_version():
    text = (ROOT / "include" / "zoltapi.h").read_text()
    numbers = [int(re.search(rf"#define ZOLTAPI_VERSION_{part} +(\d+)", text).group(1))
               for part in ("MAJOR", "MINOR", "PATCH")]
    string = re.search(r'#define ZOLTAPI_VERSION_STRING +"([^"]*)"', text).group(1)
    return numbers, string


def listed_files():
    """The paths in the first column of USAGE.md's package table."""
    text = (ROOT / "docs" / "USAGE.md").read_text()
    section = text.split("## What is in the package", 1)[1].split("\n## ", 1)[0]
    return sorted(re.findall(r"^\| `([^`]+)` \|", section, re.M))


def section_names(objdump, path):
    lines = run(objdump, "-h", path).splitlines()
    return [fields[1] for fields in (line.split() for line in lines) if len(fields) > 1 and fields[0].isdigit()]


def section_bytes(objdump, path, section):
    """A section's contents, from objdump's hex dump (objcopy -O binary drops sections that are
    not loaded, as .gnu_debuglink is not)."""
    result = subprocess.run([objdump, "-s", "-j", section, path], capture_output=True, text=True)
    if result.returncode != 0:
        return b""  # no such section
    dump = result.stdout
    data = bytearray()
    for line in dump.split(f"Contents of section {section}:", 1)[-1].splitlines():
        fields = line.split()
        if len(fields) < 2 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
            continue
        for word in fields[1:5]:
            if not re.fullmatch(r"[0-9a-f]{2,8}", word):
                break
            data += bytes.fromhex(word)
    return bytes(data)


def version_resource(path):
    """The data of the VERSIONINFO resource (type 16), from llvm-readobj's dump."""
    dump = run("llvm-readobj", "--coff-resources", path)
    match = re.search(r"Type: VERSIONINFO \(ID 16\) \[(.*?)\n\s*\)\n", dump, re.S)
    if not match:
        return None
    data = match.group(1).split("Data (", 1)[1]
    hex_text = "".join(line.split(":", 1)[1].split("|", 1)[0] for line in data.splitlines() if ":" in line)
    return bytes.fromhex(hex_text.replace(" ", ""))


def parse_version_info(data):
    """VS_FIXEDFILEINFO and the StringFileInfo values of a VS_VERSIONINFO block."""
    def block(offset):
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        end = data.index(b"\0\0", offset + 6)
        while (end - offset - 6) % 2:
            end = data.index(b"\0\0", end + 1)
        key = data[offset + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value

    length, value_length, _, key, value = block(0)
    fixed = struct.unpack_from("<13I", data, value) if key == "VS_VERSION_INFO" and value_length >= 52 else None
    strings = {}
    # The string values: every block below StringFileInfo's string table, text values only.
    offset = (value + value_length + 3) & ~3
    stack = [(offset, length)]
    while stack:
        offset, end = stack.pop()
        while offset < end:
            child_length, child_value_length, kind, child_key, child_value = block(offset)
            if child_length == 0:
                break
            if child_key in ("StringFileInfo", "VarFileInfo") or re.fullmatch(r"[0-9A-Fa-f]{8}", child_key):
                if child_key != "VarFileInfo":
                    stack.append((child_value, offset + child_length))
            elif kind == 1:
                text = data[child_value:child_value + 2 * child_value_length].decode("utf-16-le")
                strings[child_key] = text.rstrip("\0")
            offset = (offset + child_length + 3) & ~3
    return fixed, strings


def check_layout(name, root, listed):
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())
    check(files == listed, f"{name}: exactly the {len(listed)} files docs/USAGE.md lists")
    for path in sorted(set(files) - set(listed)):
        print(f"      not listed: {path}")
    for path in sorted(set(listed) - set(files)):
        print(f"      missing: {path}")


def check_binaries(name, root, build, objdump, version):
    numbers, string = version
    major, minor, patch = numbers
    for path, file_type in BINARIES.items():
        binary = root / path
        if not binary.is_file():
            continue
        sections = section_names(objdump, binary)
        unstripped = build / ("zoltapi.dll" if path.endswith(".dll") else "tools/zolt/zolt.exe")
        size, full = binary.stat().st_size, unstripped.stat().st_size
        check(not any(s.startswith(".debug") for s in sections) and "no symbols" in run(objdump, "-t", binary),
              f"{name}: {path} stripped ({size:,} bytes; {full:,} as linked)")
        check(size < full, f"{name}: {path} smaller than the unstripped build")

        private = run(objdump, "-p", binary)
        image = tuple(int(re.search(rf"{which}ImageVersion\s+(\d+)", private).group(1)) for which in ("Major", "Minor"))
        check(image == (major, minor), f"{name}: {path} image version {image[0]}.{image[1]}")

        data = version_resource(binary)
        if not check(data is not None, f"{name}: {path} has a VERSIONINFO resource"):
            continue
        fixed, strings = parse_version_info(data)
        check(fixed is not None and fixed[0] == 0xFEEF04BD, f"{name}: {path} VS_FIXEDFILEINFO signature")
        if fixed:
            words = (major << 16 | minor, patch << 16)
            check(fixed[2:4] == words and fixed[4:6] == words, f"{name}: {path} file and product version {major}.{minor}.{patch}.0")
            check(fixed[9] == file_type, f"{name}: {path} file type {file_type}")
            prerelease = string.endswith("-dev")
            check(bool(fixed[7] & 0x2) == prerelease,
                  f"{name}: {path} {'marked' if prerelease else 'not marked'} as a pre-release")
        expected = {"FileVersion": string, "ProductVersion": string, "ProductName": "zoltapi",
                    "OriginalFilename": pathlib.Path(path).name}
        check(all(strings.get(k) == v for k, v in expected.items()),
              f"{name}: {path} strings {expected}")
        check("MIT" in strings.get("LegalCopyright", "") and strings.get("FileDescription"),
              f"{name}: {path} description and copyright: {strings.get('FileDescription')!r}, {strings.get('LegalCopyright')!r}")

    dll, debug = root / "bin/zoltapi.dll", root / DEBUG_FILE
    if dll.is_file() and debug.is_file():
        link = section_bytes(objdump, dll, ".gnu_debuglink")
        # The file name, zero-terminated and padded to 4 bytes, then the CRC (the section
        # itself may be padded further to the file alignment).
        target = link.partition(b"\0")[0]
        at = (len(target) + 1 + 3) & ~3
        crc = struct.unpack_from("<I", link, at)[0] if len(link) >= at + 4 else None
        check(target == b"zoltapi.dll.debug" and crc == zlib.crc32(debug.read_bytes()),
              f"{name}: bin/zoltapi.dll's debuglink names zoltapi.dll.debug with its CRC")
        check(".debug_info" in section_names(objdump, debug) and ".debug_line" in section_names(objdump, debug),
              f"{name}: {DEBUG_FILE} holds the debug data")
        status = subprocess.run(["bash", str(ROOT / "tests/windows/check_dll.sh"), "check", str(dll), objdump])
        check(status.returncode == 0, f"{name}: the stripped DLL's export and import tables")
        check_gdb(name, dll, debug)


def source_line(function):
    """Where the export is defined: (path relative to the source tree, line)."""
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if re.search(rf"\b{function}\(", line) and "ZOLTAPI_CALL" in line:
                return str(path.relative_to(ROOT)), number
    sys.exit(f"check_release: no definition of {function} under src/")


def check_gdb(name, dll, debug):
    """As USAGE.md tells a developer: the debug file beside the DLL, gdb on the DLL."""
    # In a directory of its own: the layout is shared with the other release checks, which
    # compare its file list while this runs.
    with tempfile.TemporaryDirectory(prefix="gdb-") as place:
        beside = pathlib.Path(place)
        shutil.copy(dll, beside)
        shutil.copy(debug, beside)
        result = subprocess.run([GDB, "-nx", "-batch", "-ex", "info line ZOLT1_Detect", str(beside / dll.name)],
                                capture_output=True, text=True)
    answer = result.stdout.strip().splitlines()[-1:] or [result.stderr.strip()]
    path, line = source_line("ZOLT1_Detect")
    expected = f'Line {line} of "{path}"'
    check(answer[0].startswith(expected), f"{name}: gdb resolves ZOLT1_Detect to {expected}: {answer[0]!r}")


def check_texts(name, root, version):
    readme = root / "README.txt"
    if readme.is_file():
        text = readme.read_bytes()
        check(f"zoltapi {version[1]} ".encode() in text.split(b"\r\n", 1)[0] and b"\n" not in text.replace(b"\r\n", b""),
              f"{name}: README.txt names version {version[1]}, CRLF line ends")
    notices = root / "THIRD_PARTY_NOTICES.txt"
    if notices.is_file():
        text = notices.read_bytes().decode("utf-8")
        rule = "=" * 78
        heads = list(re.finditer(rf"{rule}\r\n([^\r\n]+)\r\n\(Debian package [^\r\n]*\)\r\n{rule}\r\n", text))
        bodies = {head.group(1): text[head.end():following.start() if following else len(text)]
                  for head, following in zip(heads, heads[1:] + [None])}
        for library in NOTICES:
            body = next((body for title, body in bodies.items() if title.startswith(library)), "")
            check("Copyright" in body and "licen" in body.lower(),
                  f"{name}: THIRD_PARTY_NOTICES.txt has {library}'s copyright and licence ({len(body):,} characters)")
        check(len(bodies) == len(NOTICES), f"{name}: THIRD_PARTY_NOTICES.txt sections: {list(bodies)}")


def check_checksums(package_dir, zip_path):
    sums = package_dir / "SHA256SUMS"
    if not check(sums.is_file(), "SHA256SUMS beside the zip"):
        return
    result = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=package_dir, capture_output=True, text=True)
    lines = sums.read_text().splitlines()
    check(result.returncode == 0 and len(lines) == 1 and lines[0].endswith("  " + zip_path.name),
          f"SHA256SUMS holds the zip's SHA-256: {result.stdout.strip() or result.stderr.strip()}")


def tree_files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def check_reproducible(build, work, cmake, cpack, first_prefix, first_zip):
    """Another build directory, the same sources and settings: the same package to the byte."""
    cache = dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M))
    shutil.rmtree(work, ignore_errors=True)
    second = work / "second-build"
    settings = [f"-D{key}={cache[key]}" for key in ("CMAKE_TOOLCHAIN_FILE", "CMAKE_BUILD_TYPE", "ZOLTAPI_MINGW_SUFFIX")
                if key in cache]
    run(cmake, "-S", ROOT, "-B", second, "-G", cache.get("CMAKE_GENERATOR", "Ninja"), "-DZOLTAPI_TESTS=OFF", *settings)
    run(cmake, "--build", second, "-j", os.environ.get("JOBS", "4"))
    run(cmake, "--install", second, "--prefix", work / "second-prefix", "--strip")
    run(cpack, "--config", second / "CPackConfig.cmake", "-B", work / "second-package", cwd=second)
    a, b = tree_files(first_prefix), tree_files(work / "second-prefix")
    differing = sorted(path for path in set(a) | set(b) if a.get(path) != b.get(path))
    check(not differing, f"a second build in another directory installs the same {len(a)} files, byte for byte"
                         + (f"; differing: {differing}" if differing else ""))
    second_zip = work / "second-package" / first_zip.name
    check(second_zip.is_file() and second_zip.read_bytes() == first_zip.read_bytes(),
          f"a second build makes the same {first_zip.name}, byte for byte")
    check((work / "second-package/SHA256SUMS").read_bytes() == (first_zip.parent / "SHA256SUMS").read_bytes(),
          "and the same SHA256SUMS")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, layout = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    objdump = f"{TRIPLE}-objdump"
    for tool in (objdump, "llvm-readobj", "cmake", "cpack", GDB, "sha256sum"):
        if shutil.which(tool) is None:
            # A release is not checked without its tools: that is a failure, not a skip.
            sys.exit(f"check_release: {tool} not found (bash scripts/setup.sh windows)")
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    cpack = str(pathlib.Path(cmake).with_name("cpack")) if os.sep in cmake else "cpack"

    zips = sorted((layout / "package").glob("zoltapi-*.zip"))
    if not check(len(zips) == 1, f"cpack made one zip: {[z.name for z in zips]}"):
        sys.exit(1)
    unzipped = layout / "unzipped"
    shutil.rmtree(unzipped, ignore_errors=True)
    with zipfile.ZipFile(zips[0]) as archive:
        archive.extractall(unzipped)
    top = unzipped / zips[0].stem
    version = header_version()
    check(zips[0].name == f"zoltapi-{version[1]}-win32.zip", f"the zip is named for version {version[1]}")

    listed = listed_files()
    installed = layout / "prefix"
    for name, root in (("installed", installed), ("zip", top)):
        check_layout(name, root, listed)
    # The same bytes in both, so the checks of the binaries hold for the zip as well.
    different = []
    for path in sorted(p for p in installed.rglob("*") if p.is_file()):
        twin = top / path.relative_to(installed)
        if twin.is_file() and not filecmp.cmp(path, twin, shallow=False):
            different.append(str(path.relative_to(installed)))
    check(not different, f"the zip's files are the installed ones, byte for byte (differ: {different})")
    check_binaries("installed", installed, build, objdump, version)
    for name, root in (("installed", installed), ("zip", top)):
        check_texts(name, root, version)
    check_checksums(layout / "package", zips[0])
    # Every library compiled into the binaries, as the build shows it, is in the notices.
    status = subprocess.run([sys.executable, "-B", str(ROOT / "tests/release/notices.py"), str(build),
                             str(installed / "THIRD_PARTY_NOTICES.txt"), "tools/zolt/zolt.exe", "zoltapi.dll"])
    check(status.returncode == 0, "THIRD_PARTY_NOTICES.txt covers every library compiled into zolt.exe and zoltapi.dll")
    check_reproducible(build, layout / "second", cmake, cpack, installed, zips[0])

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("the release is complete, stripped and versioned")


main()
