#!/usr/bin/env python3
"""What a user of comflash picks up: the install tree, the packages, the example.

  - `cmake --install` of a native build into a new prefix: the tree, the
    version everywhere it shows, then examples/host.c built against it through
    find_package (tests/package/find_package) and through pkg-config, each run
    against the emulator;
  - the Debian packages (scripts/package.sh): names, contents, dependencies;
  - the Windows zip: contents, version resources, the MSVC import library;
    examples/host.c built from it with mingw-w64 through its CMake package, and
    tests/package/msvc/host_kernel32.c built in MSVC mode (clang, lld-link,
    comflash.lib); with --wine both run under Wine against the emulator on a
    COM port mapped through Wine's registry (tests/windows/wine_e2e.py).

The last line reads "package: N passed, N failed".
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
from wine_e2e import Checks, Harness, Line, TARGETS, make_image  # noqa: E402

PORT = 7
SEGMENTS = [bytes((i * 31 + 3) & 0xFF for i in range(100)),
            bytes((i * 13 + 5) & 0xFF for i in range(1489)),
            bytes((i * 7 + 1) & 0xFF for i in range(3000))]
TRIPLET = "x86_64-linux-gnu"


def run(command, cwd=None, env=None, timeout=600):
    return subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(comflash VERSION (\d+)\.(\d+)\.(\d+)", f.read(), re.MULTILINE).groups()


def tree(top):
    """Every file and symlink under top, relative, with '/' between parts."""
    found = set()
    for folder, _, files in os.walk(top):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/"))
    return found


def show(title, text):
    print("  %s:" % title)
    for line in text.rstrip("\n").splitlines():
        print("    | %s" % line)


def dynamic_section(path):
    return run(["readelf", "-d", path]).stdout


def flash_natively(c, label, program, line, image, faults=()):
    """Runs `program PORT IMAGE` against the emulator on COMFLASH_COM7; returns its output."""
    line.start_emulator(faults)
    env = dict(os.environ, COMFLASH_COM7=line.link)
    done = run([program, str(PORT), image], env=env, timeout=120)
    memory, _ = line.stop_emulator()
    show("%s output" % label, done.stdout + done.stderr)
    c.check("%s: exits 0 with result 0x00000000" % label, done.returncode == 0 and
            "result 0x00000000" in done.stdout, "exit %d" % done.returncode)
    c.check("%s: the emulator's memory equals the segments" % label,
            all(memory.get(t) == SEGMENTS[e] for e, t in TARGETS.items()))
    return done.stdout


def install_cases(c, build, prefix, version, work, line, image):
    print("install: cmake --install %s --prefix %s" % (build, prefix))
    done = run(["cmake", "--install", build, "--prefix", prefix])
    if not c.check("cmake --install", done.returncode == 0, done.stdout + done.stderr):
        return
    v = ".".join(version)
    show("install tree (%s)" % prefix, "\n".join(
        p + (" -> " + os.readlink(os.path.join(prefix, p)) if os.path.islink(os.path.join(prefix, p)) else "")
        for p in sorted(tree(prefix))))
    expected = {"bin/comflash", "bin/comflash-emulator", "include/comflash.h", "include/comflash_version.h",
                "lib/libcomflash.so", "lib/libcomflash.so.%s" % version[0], "lib/libcomflash.so.%s" % v,
                "lib/cmake/comflash/comflashConfig.cmake", "lib/cmake/comflash/comflashConfigVersion.cmake",
                "lib/cmake/comflash/comflashTargets.cmake", "lib/cmake/comflash/comflashTargets-release.cmake",
                "lib/pkgconfig/comflash.pc", "share/doc/comflash/examples/host.c",
                "share/doc/comflash/examples/CMakeLists.txt", "share/doc/comflash/examples/README.md",
                "share/doc/comflash/LICENSE", "share/man/man1/comflash.1.gz", "share/man/man1/comflash-emulator.1.gz",
                "share/bash-completion/completions/comflash", "share/bash-completion/completions/comflash-emulator"}
    got = tree(prefix)
    c.check("the install tree holds exactly the header, library, tool, emulator, CMake package, .pc, examples, "
            "licence, man pages, bash completion",
            got == expected, "missing %s, extra %s" % (sorted(expected - got), sorted(got - expected)))
    lib = os.path.join(prefix, "lib")
    c.check("libcomflash.so -> libcomflash.so.%s -> libcomflash.so.%s" % (version[0], v),
            os.readlink(os.path.join(lib, "libcomflash.so")) == "libcomflash.so.%s" % version[0] and
            os.readlink(os.path.join(lib, "libcomflash.so.%s" % version[0])) == "libcomflash.so.%s" % v)
    c.check("SONAME libcomflash.so.%s" % version[0],
            "Library soname: [libcomflash.so.%s]" % version[0] in dynamic_section(os.path.join(lib, "libcomflash.so")))
    done = run([os.path.join(prefix, "bin", "comflash"), "--version"])
    c.check("comflash --version prints comflash %s" % v, done.stdout.strip() == "comflash %s" % v,
            done.stdout + done.stderr)

    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    modversion = run(["pkg-config", "--modversion", "comflash"], env=env).stdout.strip()
    flags = run(["pkg-config", "--cflags", "--libs", "comflash"], env=env).stdout.split()
    c.check("pkg-config: version %s, the prefix's include and library folders" % v, modversion == v and
            [os.path.realpath(f[2:]) for f in flags if f[:2] in ("-I", "-L")] ==
            [os.path.realpath(os.path.join(prefix, "include")), os.path.realpath(lib)] and "-lcomflash" in flags,
            "%s %s" % (modversion, flags))

    print("the example through find_package(comflash %s EXACT)" % v)
    consumer = os.path.join(work, "find-package-consumer")
    done = run(["cmake", "-S", os.path.join(HERE, "find_package"), "-B", consumer, "-DCMAKE_PREFIX_PATH=" + prefix,
                "-DCOMFLASH_EXPECTED_VERSION=" + v, "-DCOMFLASH_EXAMPLE=" + os.path.join(ROOT, "examples", "host.c")])
    if c.check("configure", done.returncode == 0 and "comflash %s from %s" % (v, os.path.join(lib, "cmake", "comflash"))
               in done.stdout, done.stdout + done.stderr):
        done = run(["cmake", "--build", consumer])
        if c.check("build", done.returncode == 0, done.stdout + done.stderr):
            output = flash_natively(c, "find_package host", os.path.join(consumer, "host"), line, image)
            c.check("the host was built against the %s header and printed progress" % v,
                    "comflash %s header" % v in output and re.search(r"segment 3/3 \(entry 0\), attempt 1: 4589 of 4589", output))

    print("the example through pkg-config, against a device that misses one reply")
    host = os.path.join(work, "pkg-config-host")
    done = run(["sh", "-c", 'cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$1" -o "$2" '
                '$(pkg-config --cflags --libs comflash) -Wl,-rpath,"$3" -pthread', "cc",
                os.path.join(ROOT, "examples", "host.c"), host, lib], env=env)
    if c.check("build", done.returncode == 0, done.stdout + done.stderr):
        output = flash_natively(c, "pkg-config host", host, line, image, faults=["no-reply@request=1"])
        c.check("the host reported the failed attempt from get_download_status",
                "attempt failed (no reply); 1 failed so far" in output and "1 failed attempts" in output)

    print("the README's library program, through pkg-config")
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("\n## Using the library\n", 1)[-1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```c\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    if c.check("README's library section has its C program", len(blocks) == 1):
        source = os.path.join(work, "flash.c")
        with open(source, "w") as f:
            f.write(blocks[0])
        done = run(["sh", "-c", 'cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$1" -o "$2" '
                    '$(pkg-config --cflags --libs comflash) -Wl,-rpath,"$3" -pthread', "cc", source,
                    os.path.join(work, "flash"), lib], env=env)
        if c.check("it compiles as C99 without a warning", done.returncode == 0, done.stdout + done.stderr):
            flash_natively(c, "README program", os.path.join(work, "flash"), line, image)

    # The README's commands for an install prefix, as written, in a shell of a
    # user whose HOME is new; only the build folder is this run's own.
    commands = re.findall(r"^```sh\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    commands = [b for b in commands if "PKG_CONFIG_PATH" in b]
    if c.check("README's library section has its commands for an install prefix", len(commands) == 1):
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "src"))
        shutil.copy(source, os.path.join(home, "src", "flash.c"))
        script = commands[0].replace("build/native", build)
        bare = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH")}
        done = run(["bash", "-euc", script], cwd=os.path.join(home, "src"), env=dict(bare, HOME=home))
        program = os.path.join(home, "src", "flash")
        if c.check("they install, find comflash.pc and build flash.c", done.returncode == 0 and
                   os.path.exists(program), done.stdout + done.stderr):
            c.check("the program finds the library through its rpath ($HOME/comflash/lib)",
                    "[%s]" % os.path.join(home, "comflash", "lib") in dynamic_section(program), dynamic_section(program))
            flash_natively(c, "README prefix program", program, line, image)
    return True


def deb_cases(c, packages, version):
    v = ".".join(version)
    runtime = "libcomflash%s" % version[0]
    names = {runtime: "%s_%s_amd64.deb" % (runtime, v), "libcomflash-dev": "libcomflash-dev_%s_amd64.deb" % v,
             "comflash": "comflash_%s_amd64.deb" % v}
    found = sorted(f for f in os.listdir(packages) if f.endswith(".deb"))
    print("Debian packages: %s" % " ".join(found))
    if not c.check("three packages: the library, its development files, the tool", found == sorted(names.values()),
                   str(found)):
        return
    usr_lib = "usr/lib/%s/" % TRIPLET

    def docs(package):
        return {"usr/share/doc/%s/copyright" % package, "usr/share/doc/%s/changelog.gz" % package}

    contents = {
        runtime: {usr_lib + "libcomflash.so.%s" % version[0], usr_lib + "libcomflash.so.%s" % v,
                  "usr/share/lintian/overrides/" + runtime} | docs(runtime),
        "libcomflash-dev": {"usr/include/comflash.h", "usr/include/comflash_version.h", usr_lib + "libcomflash.so",
                            usr_lib + "pkgconfig/comflash.pc", usr_lib + "cmake/comflash/comflashConfig.cmake",
                            usr_lib + "cmake/comflash/comflashConfigVersion.cmake",
                            usr_lib + "cmake/comflash/comflashTargets.cmake",
                            usr_lib + "cmake/comflash/comflashTargets-release.cmake",
                            "usr/share/doc/comflash/examples/host.c",
                            "usr/share/doc/comflash/examples/CMakeLists.txt",
                            "usr/share/doc/comflash/examples/README.md"} | docs("libcomflash-dev"),
        "comflash": {"usr/bin/comflash", "usr/bin/comflash-emulator", "usr/share/man/man1/comflash.1.gz",
                     "usr/share/man/man1/comflash-emulator.1.gz", "usr/share/bash-completion/completions/comflash",
                     "usr/share/bash-completion/completions/comflash-emulator"} | docs("comflash"),
    }
    depends = {runtime: ["libc6", "libgcc-s1", "libstdc++6"],
               "libcomflash-dev": ["%s (= %s)" % (runtime, v)],
               "comflash": ["%s (= %s)" % (runtime, v), "libc6", "libssl3", "libstdc++6"]}
    for name, file in names.items():
        path = os.path.join(packages, file)
        info = run(["dpkg-deb", "-I", path]).stdout
        listing = run(["dpkg-deb", "-c", path]).stdout
        show("dpkg-deb -I %s" % file, info)
        show("dpkg-deb -c %s" % file, listing)
        files = {re.sub(r"^\./", "", l.split()[5]) for l in listing.splitlines() if not l.startswith("d")}
        c.check("%s holds %s" % (name, ", ".join(sorted(os.path.basename(f) for f in contents[name]))),
                files == contents[name], "missing %s, extra %s" % (sorted(contents[name] - files),
                                                                    sorted(files - contents[name])))
        fields = run(["dpkg-deb", "-f", path, "Depends", "Version", "Section"]).stdout
        listed = [d.strip() for d in re.search(r"^Depends: (.*)$", fields, re.MULTILINE).group(1).split(",")]
        c.check("%s depends on %s" % (name, ", ".join(depends[name])),
                all(any(d == want or d.startswith(want + " ") for d in listed) for want in depends[name]) and
                "Version: %s" % v in fields, fields)
    shlibs = run(["dpkg-deb", "-I", os.path.join(packages, names[runtime]), "shlibs"]).stdout.strip()
    c.check("%s's shlibs: libcomflash %s %s (>= %s)" % (runtime, version[0], runtime, v),
            shlibs == "libcomflash %s %s (>= %s)" % (version[0], runtime, v), shlibs)
    extracted = tempfile.mkdtemp(prefix="comflash-deb.")
    try:
        for file in names.values():
            run(["dpkg-deb", "-x", os.path.join(packages, file), extracted])
        c.check("the packaged tool has no RUNPATH (the library is in the loader's own folder)",
                "RUNPATH" not in dynamic_section(os.path.join(extracted, "usr/bin/comflash")))
        with open(os.path.join(extracted, usr_lib, "pkgconfig/comflash.pc")) as f:
            pc = f.read()
        c.check("the packaged comflash.pc names /usr and the multiarch library folder",
                re.search(r"^prefix=/usr$", pc, re.MULTILINE) and
                re.search(r"^libdir=\$\{prefix\}/lib/%s$" % TRIPLET, pc, re.MULTILINE), pc)
    finally:
        shutil.rmtree(extracted, ignore_errors=True)


def version_resource(path):
    """(file version, {string: value}) from the VERSIONINFO resource of a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, {}
    ms, ls = struct.unpack_from("<II", data, at + 8)
    strings = {}
    for key in ("FileVersion", "ProductVersion", "OriginalFilename", "ProductName"):
        # In StringFileInfo: the key, NUL-padded to 32 bits, then the value, all UTF-16LE.
        found = re.search(re.escape(key.encode("utf-16-le")) + b"(?:\0\0)+((?:[^\0].|\0[^\0])*?)\0\0", data[at:],
                          re.DOTALL)
        if found:
            strings[key] = found.group(1).decode("utf-16-le", errors="replace")
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


def exports_of_dll(path):
    dump = run(["x86_64-w64-mingw32-objdump", "-p", path]).stdout
    table = dump.split("[Ordinal/Name Pointer] Table", 1)[-1].split("\n\n", 1)[0]
    return sorted(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.MULTILINE))


def imports_of_exe(path):
    dump = run(["x86_64-w64-mingw32-objdump", "-p", path]).stdout
    return sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", dump))


def zip_cases(c, packages, version, work):
    """Returns the unpacked zip's folder, or None."""
    v = ".".join(version)
    top = "comflash-%s-win64" % v
    path = os.path.join(packages, top + ".zip")
    if not c.check("the Windows zip %s is there" % os.path.basename(path), os.path.exists(path)):
        return None
    with zipfile.ZipFile(path) as archive:
        show("%s contents" % os.path.basename(path),
             "\n".join("%9d  %s" % (i.file_size, i.filename) for i in archive.infolist()))
        files = {n[len(top) + 1:] for n in archive.namelist() if not n.endswith("/")}
        archive.extractall(work)
    unpacked = os.path.join(work, top)
    expected = {"README.txt", "LICENSE.txt", "bin/comflash.dll", "bin/comflash.exe", "include/comflash.h",
                "include/comflash_version.h", "lib/comflash.lib", "lib/libcomflash.dll.a", "lib/comflash.def",
                "lib/cmake/comflash/comflashConfig.cmake", "lib/cmake/comflash/comflashConfigVersion.cmake",
                "lib/cmake/comflash/comflashTargets.cmake", "lib/cmake/comflash/comflashTargets-release.cmake",
                "lib/pkgconfig/comflash.pc", "examples/host.c", "examples/CMakeLists.txt", "examples/README.md"}
    c.check("the zip holds the DLL, both import libraries, the .def, the header, the exe, the examples, a README, "
            "the licence",
            files == expected, "missing %s, extra %s" % (sorted(expected - files), sorted(files - expected)))
    fixed = tuple(int(p) for p in version) + (0,)
    for name in ("comflash.dll", "comflash.exe"):
        number, strings = version_resource(os.path.join(unpacked, "bin", name))
        c.check("%s carries VERSIONINFO %s (FileVersion, ProductVersion %s)" % (name, ".".join(map(str, fixed)), v),
                number == fixed and strings.get("FileVersion") == v and strings.get("ProductVersion") == v and
                strings.get("OriginalFilename") == name, "%s %s" % (number, strings))
    with open(os.path.join(unpacked, "lib", "comflash.def")) as f:
        listed = sorted(re.findall(r"^\s+(\w+)\s+@\d+", f.read(), re.MULTILINE))
    symbols = run(["llvm-nm", os.path.join(unpacked, "lib", "comflash.lib")]).stdout
    imported = sorted(re.findall(r"__imp_(\w+)$", symbols, re.MULTILINE))
    exported = exports_of_dll(os.path.join(unpacked, "bin", "comflash.dll"))
    c.check("comflash.lib imports what comflash.def lists and the DLL exports: %s" % " ".join(exported),
            imported == listed == exported and "get_download_status" in exported,
            "lib %s, def %s, dll %s" % (imported, listed, exported))
    return unpacked


def windows_builds(c, unpacked, work):
    """Builds the two Windows hosts; returns {label: exe path} of those built."""
    built = {}
    print("the example with mingw-w64, through the zip's CMake package")
    build = os.path.join(work, "mingw-example")
    done = run(["cmake", "-S", os.path.join(unpacked, "examples"), "-B", build,
                "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"),
                "-DCMAKE_BUILD_TYPE=Release", "-Dcomflash_DIR=" + os.path.join(unpacked, "lib", "cmake", "comflash")])
    if c.check("configure", done.returncode == 0, done.stdout + done.stderr):
        done = run(["cmake", "--build", build])
        if c.check("build", done.returncode == 0, done.stdout + done.stderr):
            built["mingw host.exe"] = os.path.join(build, "host.exe")
        # mingw's link line takes its libraries from a response file.
        libraries = os.path.join(build, "CMakeFiles", "host.dir", "linkLibs.rsp")
        listed = open(libraries).read() if os.path.exists(libraries) else ""
        c.check("a mingw-w64 consumer links libcomflash.dll.a", "lib/libcomflash.dll.a" in listed and
                "comflash.lib" not in listed, listed)

    print("tests/package/msvc: an MSVC consumer (clang-cl, lld-link) of the zip's CMake package, no C runtime")
    build = os.path.join(work, "msvc-host")
    done = run(["cmake", "-S", os.path.join(HERE, "msvc"), "-B", build,
                "--toolchain", os.path.join(HERE, "msvc", "toolchain-clang-cl.cmake"),
                "-Dcomflash_DIR=" + os.path.join(unpacked, "lib", "cmake", "comflash")])
    implib = re.search(r"comflash::comflash import library: (.*)", done.stdout)
    if not c.check("configure: comflash::comflash names comflash.lib for an MSVC compiler",
                   done.returncode == 0 and implib and
                   os.path.realpath(implib.group(1)) == os.path.realpath(os.path.join(unpacked, "lib", "comflash.lib")),
                   done.stdout + done.stderr):
        return built
    done = run(["cmake", "--build", build])
    if not c.check("build with clang-cl and lld-link", done.returncode == 0, done.stdout + done.stderr):
        return built
    exe = os.path.join(build, "host_kernel32.exe")
    c.check("host_kernel32.exe imports only comflash.dll and KERNEL32.dll",
            imports_of_exe(exe) == ["comflash.dll", "kernel32.dll"], str(imports_of_exe(exe)))
    built["MSVC-mode host_kernel32.exe"] = exe
    return built


def wine_cases(c, unpacked, built, prefix, image_path, version):
    print("under Wine, against the emulator on COM%d mapped through the registry" % PORT)
    h = Harness(unpacked, prefix)
    try:
        h.map_ports()
        done = h.wine(os.path.join(unpacked, "bin", "comflash.exe"), "--version")
        c.check("comflash.exe --version prints comflash %s" % ".".join(version),
                done.stdout.strip() == "comflash %s" % ".".join(version), done.stdout + done.stderr)
        for label, exe in built.items():
            # The DLL beside the program, as the zip's README says.
            shutil.copy(os.path.join(unpacked, "bin", "comflash.dll"), os.path.dirname(exe))
            h.start_emulator()
            done = h.wine(exe, str(PORT), image_path, timeout=120)
            memory, _ = h.stop_emulator()
            show("%s output" % label, done.stdout + done.stderr)
            c.check("%s: exits 0 with result 0x00000000" % label,
                    done.returncode == 0 and "result 0x00000000" in done.stdout, "exit %d" % done.returncode)
            c.check("%s: the emulator's memory equals the segments" % label,
                    all(memory.get(t) == SEGMENTS[e] for e, t in TARGETS.items()))
    finally:
        h.kill_emulators()
        shutil.rmtree(h.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--install-from", required=True, help="a configured and built native build folder")
    parser.add_argument("--packages", required=True, help="the folder scripts/package.sh wrote")
    parser.add_argument("--wine", action="store_true", help="run the Windows hosts under Wine (needs WINEPREFIX)")
    args = parser.parse_args()
    version = project_version()
    c = Checks()
    work = tempfile.mkdtemp(prefix="comflash-package.")
    prefix = os.path.join(work, "prefix")
    line = None
    try:
        image = os.path.join(work, "firmware.img")
        with open(image, "wb") as f:
            f.write(make_image(SEGMENTS))
        line = Line(os.path.join(prefix, "bin", "comflash-emulator"), work, PORT)
        install_cases(c, os.path.abspath(args.install_from), prefix, version, work, line, image)
        deb_cases(c, args.packages, version)
        unpacked = zip_cases(c, args.packages, version, work)
        if unpacked:
            built = windows_builds(c, unpacked, work)
            if args.wine:
                wine_cases(c, unpacked, built, prefix, image, version)
    except Exception as error:  # a broken harness is a failure, not a pass
        c.failed += 1
        print("  FAIL  harness: %r" % error)
    finally:
        if line is not None:
            line.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("package: %d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
