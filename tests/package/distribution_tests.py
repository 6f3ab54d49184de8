#!/usr/bin/python3
"""What a distribution checks in the packages that scripts/package.sh makes:

  - lintian on the three .debs: no error or warning, and every tag it still
    shows explained in packaging/README.md;
  - the licence: LICENSE, each package's machine-readable copyright file and
    changelog, the zip's LICENSE.txt, the tool's help;
  - the man pages against the programs' --help: per command, the options each
    lists, the exit codes and the environment variables;
  - the bash completion: installed, a real <TAB> in an interactive bash, and
    its answers for commands, options, values, ports and files;
  - the Windows zip: CRLF line ends in every text file, README.txt naming
    every command;
  - the Python package's build without setuptools: a message that says what
    to install;
  - cpack -G DEB in an ordinary build (prefix /usr/local): it stops at once
    and points to scripts/package.sh.

The programs and pages checked are the packaged ones, unpacked here.
The last line reads "distribution: N passed, N failed".
"""
import argparse
import gzip
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
from wine_e2e import Checks  # noqa: E402
from ports_e2e import build_machine  # noqa: E402

TRIPLET = "x86_64-linux-gnu"
OPTION = r"--?[A-Za-z][A-Za-z0-9-]*"
TEXT_SUFFIXES = (".txt", ".h", ".c", ".md", ".cmake", ".pc", ".def")


def run(command, env=None, cwd=None, timeout=300, stdin=subprocess.DEVNULL):
    return subprocess.run(command, env=env, cwd=cwd, stdin=stdin, capture_output=True, text=True, timeout=timeout)


def show(title, text):
    print("  %s:" % title)
    for line in text.rstrip("\n").splitlines():
        print("    | %s" % line)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(comflash VERSION (\d+\.\d+\.\d+)", f.read(), re.MULTILINE).group(1)


class Packaged:
    """The three .debs unpacked into one tree, and how to run their programs."""

    def __init__(self, packages, version, work):
        self.major = version.split(".")[0]
        self.names = {"libcomflash%s" % self.major: "runtime", "libcomflash-dev": "dev", "comflash": "tool"}
        self.debs = {name: os.path.join(packages, "%s_%s_amd64.deb" % (name, version)) for name in self.names}
        self.tree = os.path.join(work, "unpacked")
        for deb in self.debs.values():
            subprocess.run(["dpkg-deb", "-x", deb, self.tree], check=True)
        self.bin = os.path.join(self.tree, "usr", "bin")
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                        LD_LIBRARY_PATH=os.path.join(self.tree, "usr", "lib", TRIPLET), LC_ALL="C.UTF-8")

    def files(self, name):
        listing = run(["dpkg-deb", "-c", self.debs[name]]).stdout
        return {re.sub(r"^\./", "", l.split()[5]) for l in listing.splitlines() if not l.startswith("d")}

    def help(self, *words):
        done = run([os.path.join(self.bin, words[0])] + list(words[1:]) + ["--help"], env=self.env)
        return done.stdout if done.returncode == 0 else "exit %d: %s%s" % (done.returncode, done.stdout, done.stderr)


def lintian_cases(c, packaged):
    print("lintian")
    debs = sorted(packaged.debs.values())
    # Overridden tags count for --fail-on once they are shown: the verdict and
    # the listing are two runs.
    verdict = run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning"] + debs, timeout=600)
    done = run(["lintian", "--pedantic", "--display-info", "--show-overrides"] + debs, timeout=600)
    output = "\n".join(l for l in (done.stdout + done.stderr).splitlines() if "root privileges" not in l)
    show("lintian --pedantic --display-info --show-overrides %s" % " ".join(os.path.basename(d) for d in debs),
         output or "(nothing)")
    tags = re.findall(r"^([A-Z]): (\S+): (\S+)", output, re.MULTILINE)
    c.check("lintian: no error and no warning", verdict.returncode == 0 and not [t for t in tags if t[0] in "EW"],
            "exit %d: %s" % (verdict.returncode, verdict.stdout))
    with open(os.path.join(ROOT, "packaging", "README.md")) as f:
        readme = f.read()
    unexplained = sorted({tag for _, _, tag in tags if "`%s`" % tag not in readme})
    c.check("every tag lintian still shows is explained in packaging/README.md", not unexplained,
            "not there: %s" % ", ".join(unexplained))
    overrides = os.path.join(packaged.tree, "usr/share/lintian/overrides/libcomflash%s" % packaged.major)
    with open(overrides) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    c.check("each line of the library's lintian overrides follows a comment",
            all(lines[i - 1].startswith("#") for i, l in enumerate(lines) if not l.startswith("#")) and
            not lines[0].startswith("libcomflash"), "\n".join(lines))


def licence_text(text):
    """The MIT permission and warranty paragraphs, whitespace made even."""
    body = text.split("Permission is hereby granted", 1)[-1]
    return " ".join(body.replace("\n .\n", "\n").split())


def licence_cases(c, packaged, version, zip_path):
    print("the licence")
    with open(os.path.join(ROOT, "LICENSE")) as f:
        licence = f.read()
    c.check("LICENSE: the MIT licence, copyright 2026 The comflash developers",
            licence.startswith("MIT License\n") and "Copyright (c) 2026 The comflash developers\n" in licence and
            "Permission is hereby granted, free of charge" in licence)
    from debian import copyright as dep5  # python3-debian
    for name in packaged.names:
        doc = "usr/share/doc/%s/" % name
        path = os.path.join(packaged.tree, doc, "copyright")
        files = packaged.files(name)
        if not c.check("%s holds %scopyright and %schangelog.gz" % (name, doc, doc),
                       {doc + "copyright", doc + "changelog.gz"} <= files, str(sorted(files))):
            continue
        with open(path) as f:
            text = f.read()
        try:
            parsed = dep5.Copyright(text.splitlines(True), strict=True)
            paragraph = parsed.find_files_paragraph("usr/bin/comflash")
            standalone = list(parsed.all_license_paragraphs())
            ok = (parsed.header.upstream_name == "comflash" and paragraph is not None and
                  "The comflash developers" in paragraph.copyright and paragraph.license.synopsis == "Expat" and
                  len(standalone) == 1 and standalone[0].license.synopsis == "Expat" and
                  licence_text(standalone[0].license.text) == licence_text(licence))
            detail = text
        except Exception as error:  # a file the parser refuses is not machine-readable
            ok, detail = False, repr(error)
        c.check("%s's copyright file is in Debian's machine-readable format: Expat (MIT), the text of LICENSE" % name,
                ok, detail)
        with gzip.open(os.path.join(packaged.tree, doc, "changelog.gz"), "rt") as f:
            changelog = f.read()
        parsed = subprocess.run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"], input=changelog,
                                capture_output=True, text=True)
        c.check("%s's changelog's latest entry is version %s" % (name, version),
                parsed.returncode == 0 and parsed.stdout.strip() == version, parsed.stdout + parsed.stderr)
    with zipfile.ZipFile(zip_path) as archive:
        names = [n for n in archive.namelist() if n.endswith("/LICENSE.txt")]
        zipped = archive.read(names[0]).decode() if names else ""
    c.check("the zip's LICENSE.txt is LICENSE with CRLF line ends", zipped == licence.replace("\n", "\r\n"))
    footer = packaged.help("comflash")
    c.check("comflash --help names the MIT licence", "MIT licence" in footer, footer[-300:])
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(ROOT, "python", "pyproject.toml")) as f:
        pyproject = f.read()
    c.check("README.md and the Python package's metadata name the MIT licence",
            re.search(r"MIT licence.*LICENSE", readme) and 'license = {text = "MIT"}' in pyproject)


def roff_text(text):
    """Roff source made plain enough to read names from."""
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\").replace('"', "")


def man_sections(path):
    """{section or "comflash CMD" subsection: [the tag lines of its .TP entries]}, read from a .gz page."""
    with gzip.open(path, "rt") as f:
        lines = f.read().splitlines()
    sections, current, tag_next = {}, None, False
    for line in lines:
        if line.startswith(".SH "):
            current = roff_text(line[4:]).strip()
            sections.setdefault(current, [])
        elif line.startswith(".SS "):
            words = roff_text(line[4:]).split()
            current = " ".join(words[:2])
            sections.setdefault(current, [])
        elif line.startswith(".TP"):
            tag_next = True
        elif tag_next and current is not None:
            sections[current].append(roff_text(re.sub(r"^\.[A-Z]+ ?", "", line)))
            tag_next = False
    return sections


def options_of_tags(tags):
    return {o for tag in tags for o in re.findall(r"(?:^|[\s,\[(])(%s)" % OPTION, tag)}


def cli_help_options(text):
    """The option names of a CLI11 help text's "Options:" lines."""
    found = set()
    for line in text.splitlines():
        match = re.match(r"^  (-\S+)", line)
        if match:
            found.update(o for o in match.group(1).split(",") if re.fullmatch(OPTION, o))
    return found


def subcommands(help_text):
    section = help_text.split("\nSubcommands:\n", 1)[-1].split("\n\n", 1)[0]
    return [l.split()[0] for l in section.splitlines() if re.match(r"^  [a-z]", l)]


def difference_message(page, where, in_help, in_page):
    parts = []
    if in_help - in_page:
        parts.append("%s: %s in --help but not in the man page" % (where, ", ".join(sorted(in_help - in_page))))
    if in_page - in_help:
        parts.append("%s: %s in the man page but not in --help" % (where, ", ".join(sorted(in_page - in_help))))
    return "%s, %s" % (page, "; ".join(parts)) if parts else ""


def man_cases(c, packaged):
    print("the man pages against --help")
    man1 = os.path.join(packaged.tree, "usr", "share", "man", "man1")
    files = packaged.files("comflash")
    for page in ("comflash", "comflash-emulator"):
        c.check("the comflash package installs usr/share/man/man1/%s.1.gz" % page,
                "usr/share/man/man1/%s.1.gz" % page in files)
    # `man comflash` as after an install: the pages found in the package's man folder.
    done = run(["man", "-w", "comflash"], env=dict(packaged.env, MANPATH=os.path.join(packaged.tree, "usr/share/man")))
    c.check("man finds comflash(1) in the packaged tree", done.stdout.strip() == os.path.join(man1, "comflash.1.gz"),
            done.stdout + done.stderr)

    top = packaged.help("comflash")
    commands = subcommands(top)
    sections = man_sections(os.path.join(man1, "comflash.1.gz"))
    in_page = sorted(s.split()[1] for s in sections if s.startswith("comflash "))
    c.check("comflash.1 has a section for each command of comflash --help (%s)" % " ".join(commands),
            sorted(commands) == in_page, "commands %s, sections %s" % (commands, in_page))
    mismatches = [difference_message("comflash.1", "comflash", cli_help_options(top),
                                     options_of_tags(sections.get("OPTIONS", [])))]
    helps = [top]
    for command in commands:
        text = packaged.help("comflash", command)
        helps.append(text)
        mismatches.append(difference_message("comflash.1", "comflash " + command, cli_help_options(text),
                                             options_of_tags(sections.get("comflash " + command, []))))
    mismatches = [m for m in mismatches if m]
    c.check("comflash.1 lists exactly the options of comflash --help and of each command's --help",
            not mismatches, "\n        " + "\n        ".join(mismatches))

    codes_help = set(re.findall(r"^ +(\d+)  \S", top.split("\nExit codes:\n", 1)[-1], re.MULTILINE))
    codes_page = {t.strip() for t in sections.get("EXIT STATUS", [])}
    c.check("comflash.1's EXIT STATUS lists the exit codes of comflash --help",
            codes_help and codes_help == codes_page, "help %s, page %s" % (sorted(codes_help), sorted(codes_page)))
    variables_help = set(re.findall(r"COMFLASH_[A-Z_]*[A-Z]", "\n".join(helps)))
    variables_page = set(re.findall(r"COMFLASH_[A-Z_]*[A-Z]", " ".join(sections.get("ENVIRONMENT", []))))
    c.check("comflash.1's ENVIRONMENT names every variable the --help texts name (%s)" % " ".join(
        sorted(variables_help)), variables_help and variables_help == variables_page,
        "help %s, page %s" % (sorted(variables_help), sorted(variables_page)))
    with gzip.open(os.path.join(man1, "comflash.1.gz"), "rt") as f:
        examples = roff_text(f.read()).split(".SH EXAMPLES", 1)[-1].split("\n.SH", 1)[0]
    used = set(re.findall(r"^comflash ([a-z]+)", examples, re.MULTILINE))
    c.check("comflash.1's EXAMPLES use commands of the tool (%s)" % " ".join(sorted(used)),
            used and used <= set(commands), str(used))

    text = packaged.help("comflash-emulator")
    emulator = man_sections(os.path.join(man1, "comflash-emulator.1.gz"))
    message = difference_message("comflash-emulator.1", "comflash-emulator", cli_help_options(text),
                                 options_of_tags(emulator.get("OPTIONS", [])))
    c.check("comflash-emulator.1 lists exactly the options of comflash-emulator --help",
            cli_help_options(text) and not message, message or text)


def completion_cases(c, packaged, work):
    print("the bash completion")
    folder = os.path.join(packaged.tree, "usr", "share", "bash-completion", "completions")
    files = packaged.files("comflash")
    for program in ("comflash", "comflash-emulator"):
        c.check("the comflash package installs usr/share/bash-completion/completions/%s" % program,
                "usr/share/bash-completion/completions/%s" % program in files)
    script = os.path.join(folder, "comflash")
    loader = "/usr/share/bash-completion/bash_completion"

    # A real <TAB>: an interactive bash on a pseudo-terminal, with the
    # completion loaded as bash-completion loads it.
    env = dict(packaged.env, TERM="dumb", PS1="$ ", HOME=work, INPUTRC="/dev/null")
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
    typed = ". %s; . %s\ncomflash fl\t" % (loader, script)
    os.write(fd, typed.encode())
    seen, deadline = b"", time.monotonic() + 15
    while time.monotonic() < deadline and b"comflash flash " not in seen:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    c.check("comflash fl<TAB> in an interactive bash completes to comflash flash", b"comflash flash " in seen,
            repr(seen[-300:]))

    # What the completion function answers, word by word.
    machine = build_machine(os.path.join(work, "machine"))
    ports_env = dict(packaged.env, COMFLASH_SYSFS_ROOT=machine.sys, COMFLASH_DEV_ROOT=machine.dev)
    listed = run([os.path.join(packaged.bin, "comflash"), "ports"], env=ports_env).stdout
    ports = sorted({l.split()[0] for l in listed.splitlines() if l.strip()})
    images = os.path.join(work, "images")
    os.makedirs(images)
    for name in ("firmware.img", "first.img"):
        open(os.path.join(images, name), "w").close()
    commands = subcommands(packaged.help("comflash"))
    cases = [
        ("comflash ", commands),
        ("comflash fl", ["flash"]),
        ("comflash flash --rep", ["--report", "--report-format"]),
        ("comflash flash --report-format ", ["jsonl", "csv"]),
        ("comflash flash --port ", None),  # the ports `comflash ports` lists: below
        ("comflash info %s/fi" % images, [os.path.join(images, "firmware.img"), os.path.join(images, "first.img")]),
        ("comflash pack --seg0 %s/firm" % images, [os.path.join(images, "firmware.img")]),
        ("comflash ports --", sorted(cli_help_options(packaged.help("comflash", "ports")) - {"-h"})),
        ("comflash-emulator --wa", ["--waiting-input"]),
        # After a word that holds a `/` (a path), which is no option.
        ("comflash info %s/firmware.img %s/fi" % (images, images),
         [os.path.join(images, "firmware.img"), os.path.join(images, "first.img")]),
        ("comflash flash --report %s/line-3.csv --rep" % images, ["--report", "--report-format"]),
    ]
    for line, expected in cases:
        words = line.split(" ")
        program = r"""
. %s
. %s
COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}
$(complete -p %s | sed -E 's/.* -F ([^ ]+) .*/\1/') %s
printf '%%s\n' "${COMPREPLY[@]}"
""" % (loader, script, " ".join("'%s'" % w for w in words), len(words) - 1, "'%s'" % line, words[0], words[0])
        done = run(["bash", "-c", program], env=ports_env)
        got = sorted(l for l in done.stdout.splitlines() if l)
        if expected is None:
            expected = ports
            c.check("comflash ports lists ports of the made-up machine", any(machine.dev in p for p in ports), listed)
        # Whatever the completion writes to stderr lands in the user's command line.
        c.check("completion of '%s': %s, nothing on stderr" % (line, " ".join(sorted(expected))),
                got == sorted(expected) and not done.stderr, "got %s %r" % (got, done.stderr))


def zip_cases(c, zip_path, commands):
    print("the Windows zip's text files")
    with zipfile.ZipFile(zip_path) as archive:
        texts = {n: archive.read(n) for n in archive.namelist()
                 if n.endswith(TEXT_SUFFIXES) or n.endswith("/LICENSE.txt")}
    bare = sorted(n for n, data in texts.items() if re.search(rb"(?<!\r)\n", data))
    c.check("every text file of the zip (%d) has CRLF line ends only" % len(texts), texts and not bare,
            "LF alone in %s" % bare)
    readme = next((d.decode() for n, d in texts.items() if n.endswith("/README.txt")), "")
    missing = [cmd for cmd in commands if not re.search(r"comflash %s\b" % cmd, readme)]
    c.check("README.txt names every command (%s)" % " ".join(commands), readme and not missing,
            "missing %s" % missing)


def python_cases(c, work):
    print("the Python package's build without setuptools")
    source = os.path.join(work, "python-src")
    os.makedirs(source)
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), source)
    shutil.copytree(os.path.join(ROOT, "python"), os.path.join(source, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    venv = os.path.join(work, "bare-venv")
    done = run(["/usr/bin/python3", "-m", "venv", venv])
    if not c.check("a virtual environment without the system's packages", done.returncode == 0, done.stderr):
        return
    run([os.path.join(venv, "bin", "pip"), "uninstall", "--yes", "--quiet", "setuptools", "wheel"])
    done = run([os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
                os.path.join(source, "python")])
    output = done.stdout + done.stderr
    c.check("pip install ./python there fails and says to install python3-setuptools and python3-wheel "
            "and to use /usr/bin/python3 -m venv --system-site-packages",
            done.returncode != 0 and "apt-get install python3-setuptools python3-wheel" in output and
            "/usr/bin/python3 -m venv --system-site-packages" in output, output[-800:])


def cpack_cases(c, native_build, work):
    print("cpack -G DEB in an ordinary build")
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$",
                       open(os.path.join(native_build, "CMakeCache.txt")).read(), re.MULTILINE).group(1)
    if not c.check("the native build is configured for a prefix other than /usr (%s)" % prefix, prefix != "/usr"):
        return
    out = os.path.join(work, "cpack-out")
    started = time.monotonic()
    done = run(["cpack", "-G", "DEB", "-B", out], cwd=native_build)
    took = time.monotonic() - started
    output = done.stdout + done.stderr
    c.check("it stops at once (%.1f s), before staging anything, naming the prefix and scripts/package.sh" % took,
            done.returncode != 0 and took < 10 and not os.path.exists(os.path.join(out, "_CPack_Packages")) and
            "scripts/package.sh" in output and "prefix %s" % prefix in output, output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True, help="the folder scripts/package.sh wrote")
    parser.add_argument("--native-build", required=True, help="an ordinary native build (prefix /usr/local)")
    args = parser.parse_args()
    version = project_version()
    c = Checks()
    work = tempfile.mkdtemp(prefix="comflash-distribution.")
    try:
        packaged = Packaged(os.path.abspath(args.packages), version, work)
        zip_path = os.path.join(args.packages, "comflash-%s-win64.zip" % version)
        lintian_cases(c, packaged)
        licence_cases(c, packaged, version, zip_path)
        man_cases(c, packaged)
        completion_cases(c, packaged, work)
        zip_cases(c, zip_path, subcommands(packaged.help("comflash")))
        python_cases(c, work)
        cpack_cases(c, os.path.abspath(args.native_build), work)
    except Exception as error:  # a broken harness is a failure, not a pass
        c.failed += 1
        print("  FAIL  harness: %r" % error)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("distribution: %d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
