#!/usr/bin/env bash
# Installs what building and testing zoltapi needs on Debian 12, and only what is missing.
#
#   bash scripts/setup.sh [GROUP...]     GROUP: build asan windows wine usage python serve kernel debian
#                                        bench format all (default: all)
#
#   build    compilers, CMake, Ninja, GoogleTest, Google Benchmark, CLI11, nlohmann-json, zlib,
#            libusb, libudev (the linux preset), umockdev (its tests of the real Linux host without
#            a device), tmux (the Ctrl-C test of scripts/noloss.sh, zolt's terminal test), nettle,
#            libpng, libjpeg-turbo (zolt's backups and contact sheets), giflib, libwebp, stb (zolt's
#            pictures; stb also for zolt.exe), SQLite (zolt's catalogue of names), cpp-httplib and
#            libarchive (zolt serve's server and its backup archives), lld (zolt's code laid out
#            in the order its commands run it)
#   asan     clang with its sanitizer and libFuzzer runtimes (the linux-asan preset, fuzzers)
#   windows  the i686 mingw-w64 cross toolchain, llvm-dlltool (the windows preset) and lld-link
#            (linking against the release's MSVC import library), gdb-mingw-w64 (the release check
#            reads the DLL's debug data with it)
#   wine     32-bit Wine with a headless X server (running the DLL end to end)
#   usage    Python 3 and Mono's C# compiler and runtime (the usage notes' ctypes and P/Invoke
#            declarations, run against the Linux library)
#   kernel   QEMU, busybox, cpio, kmod and udev (the real-kernel job, tests/kernel), and Debian 12's
#            own kernel: the linux-image-6.1.0-N-amd64 package that linux-image-amd64 names now,
#            fetched with apt-get download and unpacked under build/kernel/ (never installed)
#   python   setuptools, wheel, venv and pytest (the Python package's wheel, built offline,
#            installed into a venv and tested)
#   serve    Chromium, its WebDriver, Selenium for Python and Pillow (zolt serve's page driven in a
#            headless browser, with pictures made for it)
#   debian   debootstrap and lintian (the Debian package, checked and installed in a clean
#            Debian 12 chroot), zsh and fish (the syntax of their completions)
#   bench    hyperfine, GNU time, mtools, dosfstools, eatmydata, sqlite3 and strace (zolt beside
#            mtools and SQLite, the flushes counted, zolt with its flushes taken out; not in all)
#   format   clang-format 14, for .clang-format (docs/DEVELOPING.md; not in all)
#
# Safe to run again: when every package is present it touches nothing and needs no network.
# Needs root only when something is missing (then through sudo when there is one).
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

declare -A GROUP=(
  [build]="build-essential g++ cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev zlib1g-dev tmux libusb-1.0-0-dev libudev-dev umockdev libumockdev-dev nettle-dev libpng-dev libturbojpeg0-dev lld"
  [asan]="clang llvm libclang-rt-14-dev"
  [windows]="g++-mingw-w64-i686 binutils-mingw-w64-i686 llvm lld gdb-mingw-w64"
  [wine]="wine wine32:i386 xvfb xauth"
  [usage]="python3 mono-mcs mono-runtime"
  [python]="python3-setuptools python3-wheel python3-venv python3-pytest"
  [serve]="chromium chromium-driver python3-selenium python3-pil"
  [kernel]="qemu-system-x86 busybox-static cpio kmod udev"
  [debian]="debootstrap lintian dpkg-dev man-db zsh fish"
  [bench]="hyperfine time mtools dosfstools eatmydata sqlite3 strace"
  [format]="clang-format-14"
)
# zolt's pictures: decoders, stb's resizer (and zolt.exe's decoders), the catalogue of names.
GROUP[build]+=" libjpeg62-turbo-dev libgif-dev libwebp-dev libstb-dev libsqlite3-dev"
# zolt serve: its HTTP server and the archives of its backups.
GROUP[build]+=" libcpp-httplib-dev libarchive-dev"

groups=("$@")
((${#groups[@]})) || groups=(all)
wanted=()
want_kernel=0
for g in "${groups[@]}"; do
  case $g in
    all) wanted+=(${GROUP[build]} ${GROUP[asan]} ${GROUP[windows]} ${GROUP[wine]} ${GROUP[usage]} ${GROUP[python]} ${GROUP[serve]}
                  ${GROUP[kernel]} ${GROUP[debian]})
         want_kernel=1 ;;
    kernel) wanted+=(${GROUP[kernel]}) want_kernel=1 ;;
    build | asan | windows | wine | usage | python | serve | debian | bench | format) wanted+=(${GROUP[$g]}) ;;
    *) echo "setup.sh: unknown group '$g' (build asan windows wine usage python serve kernel debian bench format all)" >&2; exit 2 ;;
  esac
done

installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
done

# Root only for what is missing: an ordinary user with every package present goes on.
as_root=() no_root=0
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  else
    no_root=1
  fi
fi

# The guest kernel of tests/kernel: Debian's own, the version its metapackage names today,
# unpacked into the build tree. Nothing of it reaches the host's /boot or /lib/modules.
KERNEL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/kernel
fetch_kernel() {
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1)
  if [[ -z $package ]]; then
    "${as_root[@]}" apt-get update -qq
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1)
  fi
  if [[ -z $package ]]; then
    echo "setup.sh: the archive names no linux-image-6.1.0-*-amd64 for linux-image-amd64" >&2
    return 1
  fi
  local version
  version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
  local tree=$KERNEL_DIR/$package-$version
  if [[ -e $tree/.complete ]]; then
    ln -sfn "$package-$version" "$KERNEL_DIR/current"
    return 0
  fi
  echo "setup.sh: fetching $package $version for the real-kernel job"
  local work
  work=$(mktemp -d)
  # apt's download user cannot write a root-owned temporary folder; the fetch needs no sandbox.
  if ! (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root "$package=$version") ||
     ! rm -rf "$tree.part" || ! mkdir -p "$tree.part" || ! dpkg-deb -x "$work"/*.deb "$tree.part"; then
    rm -rf "$work" "$tree.part"
    echo "setup.sh: cannot fetch or unpack $package $version" >&2
    return 1
  fi
  rm -rf "$work"
  # The module index the guest's modprobe and the initramfs builder read.
  local release=${package#linux-image-}
  if ! depmod -b "$tree.part" "$release"; then
    rm -rf "$tree.part"
    echo "setup.sh: depmod failed on $package $version" >&2
    return 1
  fi
  rm -rf "$tree"
  mv "$tree.part" "$tree"
  touch "$tree/.complete"
  ln -sfn "$package-$version" "$KERNEL_DIR/current"
}

if ((${#missing[@]} == 0)); then
  ((want_kernel == 0)) || fetch_kernel || exit 1
  echo "setup.sh: everything for '${groups[*]}' is installed"
  exit 0
fi
if ((no_root)); then
  echo "setup.sh: ${missing[*]} missing, and installing needs root (no sudo here)" >&2
  exit 1
fi

# wine32 is an i386 package: without the architecture apt cannot even see it.
need_i386=0
for pkg in "${missing[@]}"; do
  [[ $pkg == *:i386 ]] && need_i386=1
done
if ((need_i386)) && ! dpkg --print-foreign-architectures | grep -qx i386 &&
   [[ $(dpkg --print-architecture) != i386 ]]; then
  echo "setup.sh: adding the i386 architecture for 32-bit Wine"
  "${as_root[@]}" dpkg --add-architecture i386
fi

echo "setup.sh: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq -o Dpkg::Use-Pty=0 "${missing[@]}" >/dev/null

still=()
for pkg in "${missing[@]}"; do
  installed "$pkg" || still+=("$pkg")
done
if ((${#still[@]})); then
  echo "setup.sh: still missing after apt-get: ${still[*]}" >&2
  exit 1
fi
((want_kernel == 0)) || fetch_kernel || exit 1
echo "setup.sh: installed ${#missing[@]} package(s)"
