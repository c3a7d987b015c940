#!/usr/bin/env python3
"""Every library whose code a package's binaries carry has its section in the package's notices.

    notices.py BUILD_DIR NOTICES_FILE OUTPUT...

OUTPUT: the build.ninja outputs the package ships (tools/zolt/zolt, libzoltapi.so.1.2.0, ...).
What they carry is found from the build itself: the static archives on their link lines, and
the header-only libraries their objects include (ninja's dependency records), each mapped to its
Debian package with dpkg -S. The C library, the kernel headers and the compiler's own runtime
are left out: the notices name the compiler's runtime by hand, and the C library is never
linked statically. Fails, naming them, when a package is missing from the notices.
"""
import os
import re
import subprocess
import sys

TOOLCHAIN = re.compile(r"^(libc6-dev|linux-libc-dev|libgcc-\d+-dev|libstdc\+\+-\d+-dev|gcc-.*|g\+\+-.*|.*mingw-w64.*)$")


def packages_of(paths):
    """Debian package of each path that one owns (by its real path)."""
    owners = {}
    paths = sorted({os.path.realpath(p) for p in paths})
    for start in range(0, len(paths), 200):
        result = subprocess.run(["dpkg", "-S", *paths[start:start + 200]], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            package, _, path = line.partition(": ")
            owners[path.strip()] = package.split(":")[0]
    return owners


def ships_a_library(package, cache={}):
    if package not in cache:
        files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split()
        cache[package] = any(re.search(r"/lib[^/]*\.(so(\.\d+)*|a)$", f) for f in files)
    return cache[package]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, notices, outputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    ninja_file = open(os.path.join(build, "build.ninja")).read()
    archives, objects = set(), set()
    for output in outputs:
        match = re.search(rf"^build {re.escape(output)}( [^:]*)?: \S+LINKER\S* (.*)$", ninja_file, re.M)
        if not match:
            sys.exit(f"notices: no link of {output} in {build}/build.ninja")
        words = match.group(2).replace("||", "|").split()
        archives |= {w for w in words if w.startswith("/usr/") and w.endswith(".a")}
        objects |= {w for w in words if w.endswith(".o") or w.endswith(".obj")}
        # The project's own archives on the line: their objects count too.
        for archive in (w for w in words if w.endswith(".a") and not w.startswith("/")):
            listed = re.search(rf"^build {re.escape(archive)}: \S+ (.*?)(?: \||$)", ninja_file, re.M)
            if listed:
                objects |= {w for w in listed.group(1).split() if w.endswith((".o", ".obj"))}
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps", *sorted(objects)], capture_output=True, text=True).stdout
    headers = {line.strip() for line in deps.splitlines() if line.startswith("    ")}
    system_headers = {h for h in headers if os.path.realpath(h).startswith("/usr/")}

    owners = packages_of(archives | system_headers)
    needed = {}
    for archive in archives:
        package = owners.get(os.path.realpath(archive))
        if package and not TOOLCHAIN.match(package):
            needed.setdefault(package, f"linked statically: {archive}")
    for header in system_headers:
        package = owners.get(os.path.realpath(header))
        if package and not TOOLCHAIN.match(package) and not ships_a_library(package):
            needed.setdefault(package, f"header-only, included: {os.path.realpath(header)}")

    listed = set(re.findall(r"\(Debian package ([^,\s]+), ", open(notices, encoding="utf-8").read()))
    for package, why in sorted(needed.items()):
        print(("ok    " if package in listed else "FAIL  ") + f"{package} ({why})")
    missing = sorted(set(needed) - listed)
    if missing:
        sys.exit(f"notices: {notices} lacks {', '.join(missing)}")
    print(f"notices: the {len(needed)} libraries compiled into {', '.join(outputs)} are all in {os.path.basename(notices)}")


main()
