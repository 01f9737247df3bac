#!/usr/bin/env python3
"""Library search paths of what the build makes and installs. Every ELF file in the build
tree's bin/ and every one that `cmake --install` writes carries only absolute or
"$ORIGIN"-based RUNPATH and RPATH entries: an empty or relative entry is a folder taken from
wherever the program is started. And `plugin --agent`, started (from the build tree and from
the installation) in a folder that holds, under every name of a library the host or its
modules need, a library whose constructor leaves a mark, answers and leaves no mark (a planted
library that were loaded would leave the mark or, lacking the symbols the host wants, stop the
start); the same library preloaded does leave it, which shows the mark would be seen.
Usage: runtime_paths_test.py BUILD_DIR CMAKE PLANTED_LIBRARY INSTALL_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BUILD, CMAKE, PLANTED, INSTALL_DIR = sys.argv[1:5]
BIN = os.path.join(BUILD, "bin")
# The C and C++ runtimes and the sanitizers' runtime: the planted library needs them itself.
RUNTIME = re.compile(r"^(ld-linux|libc\.|libm\.|libdl\.|libpthread\.|librt\.|libgcc_s\.|"
                     r"libstdc\+\+\.|libclang_rt\.)")

failures = []


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    yield path


def dynamic(path):
    result = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True,
                            check=True)
    return result.stdout


def search_paths(path):
    """The (tag, entries) of every RUNPATH and RPATH of the file."""
    found = []
    for line in dynamic(path).splitlines():
        match = re.search(r"\((RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]$", line)
        if match:
            found.append((match.group(1), match.group(2).split(":")))
    return found


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic(path))


def sound(entry):
    return entry.startswith("/") or re.match(r"^(\$ORIGIN|\$\{ORIGIN\})(/|$)", entry) is not None


def check_tree(root):
    files = list(elf_files(root))
    if not files:
        failures.append("no ELF file under " + root)
    for path in files:
        for tag, entries in search_paths(path):
            bad = [entry for entry in entries if not sound(entry)]
            if bad:
                failures.append("%s: %s %s has the entries %r" %
                                (path, tag, ":".join(entries), bad))
    return files


def host_libraries(folder):
    names = set()
    for path in [os.path.join(folder, "plugin")] + sorted(
            os.path.join(folder, "modules", name)
            for name in os.listdir(os.path.join(folder, "modules")) if name.endswith(".so")):
        names.update(name for name in needed(path) if not RUNTIME.match(name))
    return sorted(names)


def sanitizer_runtime(program):
    """The sanitizer runtime a preload must put first, when the program runs on one."""
    linked = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return [line.split("=>")[1].split("(")[0].strip() for line in linked.splitlines()
            if "libclang_rt." in line and "=>" in line]


def agent(program, folder, mark, home, preload=None):
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               QT_QPA_PLATFORM="offscreen", ORVALEN_PLANTED_MARK=mark)
    if preload:
        env["LD_PRELOAD"] = " ".join(sanitizer_runtime(program) + [preload])
    return subprocess.run([program, "--agent"], cwd=folder, env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300)


def check_planted(program, work, label):
    folder = os.path.join(work, label + "-planted")
    os.makedirs(folder)
    names = host_libraries(os.path.dirname(program))
    if "libloki.so.0.1.7" not in names and not any(name.startswith("libloki") for name in names):
        failures.append(label + ": the host needs no Loki library, the planted names are " +
                        repr(names))
    for name in names:
        shutil.copy(PLANTED, os.path.join(folder, name))
    home = os.path.join(work, label + "-home")
    os.makedirs(home)
    mark = os.path.join(work, label + "-mark")
    run = agent(program, folder, mark, home)
    if run.returncode != 0:
        failures.append("%s: plugin --agent ended with %d: %s" %
                        (label, run.returncode, run.stderr.decode(errors="replace")[-2000:]))
    if os.path.exists(mark):
        failures.append("%s: plugin --agent ran a library planted in %s" % (label, folder))
    # The control, started elsewhere: the same library, loaded, leaves its mark.
    control = os.path.join(work, label + "-control-mark")
    agent(program, home, control, home, preload=PLANTED)
    if not os.path.exists(control):
        failures.append(label + ": the planted library leaves no mark even when it is loaded")


def main():
    built = check_tree(BIN)
    if not any(os.path.basename(path) == "plugin" for path in built):
        failures.append("no plugin in " + BIN)
    work = tempfile.mkdtemp(prefix="runtime-paths-")
    try:
        prefix = os.path.join(work, "prefix")
        install = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if install.returncode != 0:
            failures.append("cmake --install failed: " + install.stdout[-2000:] +
                            install.stderr[-2000:])
        else:
            installed = check_tree(prefix)
            # The host's folder, under the prefix unless it is absolute.
            host = os.path.join(prefix, INSTALL_DIR, "plugin")
            if host not in installed:
                failures.append("no installed plugin at " + host)
            else:
                check_planted(host, work, "installed")
        check_planted(os.path.join(BIN, "plugin"), work, "built")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
