#!/usr/bin/env python3
"""Every library whose code a package's binaries carry has its section in the package's notices.

    notices.py BUILD_DIR NOTICES_FILE OUTPUT...

OUTPUT: the build.ninja outputs the package ships (tools/zolt/zolt, libzoltapi.so.1.2.0, ...).
What they carry is found from the build itself: the static archives on their link lines, and
the libraries whose headers their objects include (ninja's dependency records) while no shipped
binary loads them as shared objects (header-only libraries, or an implementation compiled from
its header, as stb's is), each mapped to its Debian package with dpkg -S. The C library, the kernel headers and the compiler's own runtime
are left out: the notices name the compiler's runtime by hand, and the C library is never
linked statically. Fails, naming them, when a package is missing from the notices.
"""
import os
import re
import subprocess
import sys

# Headers that only declare what is opened at run time (dlopen): nothing of theirs is compiled in.
DECLARATIONS_ONLY = {
    "libudev-dev": "libudev is opened with dlopen when nodes are first listed",
    # cpp-httplib's header includes them for its shared library, which loads them itself.
    "libssl-dev": "declarations for libcpp-httplib.so",
    "libbrotli-dev": "declarations for libcpp-httplib.so",
}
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


def sonames(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\((?:SONAME|NEEDED)\)\s+Shared library: \[(.*)\]|Library soname: \[(.*)\]", dynamic)


def shared_sonames(package, cache={}):
    """The SONAMEs of the shared libraries a -dev package's links lead to."""
    if package not in cache:
        names = set()
        for f in subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split():
            if re.search(r"/lib[^/]*\.so$", f) and os.path.exists(f):
                for needed, soname in sonames(os.path.realpath(f)):
                    names.add(soname or "")
                dynamic = subprocess.run(["readelf", "-d", os.path.realpath(f)], capture_output=True, text=True).stdout
                names |= set(re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic))
        names.discard("")
        cache[package] = names
    return cache[package]


def loaded_sonames(build, outputs):
    """What the shipped ELF binaries load (their NEEDED entries); empty for PE files."""
    needed = set()
    for output in outputs:
        dynamic = subprocess.run(["readelf", "-d", os.path.join(build, output)], capture_output=True, text=True).stdout
        needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
    return needed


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
    loaded = loaded_sonames(build, outputs)
    for header in system_headers:
        package = owners.get(os.path.realpath(header))
        if not package or TOOLCHAIN.match(package) or package in DECLARATIONS_ONLY:
            continue
        if shared_sonames(package) & loaded:
            continue  # a shared library the binaries load: its own package carries its notices
        needed.setdefault(package, f"compiled from its headers: {os.path.realpath(header)}")

    listed = set(re.findall(r"\(Debian package ([^,\s]+), ", open(notices, encoding="utf-8").read()))
    for package, why in sorted(needed.items()):
        print(("ok    " if package in listed else "FAIL  ") + f"{package} ({why})")
    missing = sorted(set(needed) - listed)
    if missing:
        sys.exit(f"notices: {notices} lacks {', '.join(missing)}")
    print(f"notices: the {len(needed)} libraries compiled into {', '.join(outputs)} are all in {os.path.basename(notices)}")


main()
