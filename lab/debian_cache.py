"""Debian's files for the guests: apt's answers, the packages fetched with
apt-get download and unpacked, and the cache of what the machines take
from them (busybox, util-linux's flock, the C library, the kernels and
their modules), per version, in the user's cache folder, so that a machine
upgraded to another release boots no mix of the two. It takes nothing from
the lab's other modules, and holds the error that they all raise, VmError.
"""

import dataclasses
import fcntl
import gzip
import json
import lzma
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path


class VmError(Exception):
    """A machine that could not be set up, or that stopped answering."""


def command_output(argv, what, cwd=None, timeout=600):
    """ARGV's stdout; a VmError naming WHAT, the command and its stderr if it fails."""
    try:
        done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    except FileNotFoundError:
        raise VmError(f"{what}: {argv[0]} is not installed") from None
    except subprocess.TimeoutExpired:
        raise VmError(f"{what}: `{shlex.join(argv)}` took over {timeout} s") from None
    if done.returncode != 0:
        raise VmError(f"{what}: `{shlex.join(argv)}` exited with {done.returncode}:\n"
                      f"{done.stderr.strip()}")
    return done.stdout


# Debian's packages, fetched once

def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return Path(base) / "serial-record" / "vm"


# What the cache of an architecture holds, under it: PACKAGE/VERSION/ for
# each package, with only the files that the machines take from it.
PACKAGES = "packages"


def _cache_locked(arch):
    """The cache folder of ARCH, locked for this process: suites start at
    once. Whatever else is there (whole packages, as an earlier version
    kept them) goes."""
    folder = cache_root() / arch
    folder.mkdir(parents=True, exist_ok=True)
    lock = open(folder / ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for entry in folder.iterdir():
        if entry.name in (".lock", PACKAGES):
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    return folder / PACKAGES, lock


def _apt_state():
    """What apt's answers depend on: its package lists, sources and
    preferences, by name, size and time. An apt-get update, or a machine
    moved to another release, changes it."""
    files = ["/etc/apt/sources.list", "/etc/apt/preferences"]
    for folder in ("/var/lib/apt/lists", "/etc/apt/sources.list.d", "/etc/apt/preferences.d"):
        if os.path.isdir(folder):
            files += [entry.path for entry in os.scandir(folder) if entry.is_file()]
    state = [(file, os.stat(file).st_size, os.stat(file).st_mtime_ns)
             for file in sorted(files) if os.path.exists(file)]
    return repr(state)


def _apt_answer(packages, question, ask):
    """apt's answer to QUESTION ("policy libc6:amd64"), which ASK() gets
    from it; kept in PACKAGES until apt's state changes, for each call
    costs half a second and each machine asks several."""
    memo = packages / "apt-answers.json"
    state = _apt_state()
    try:
        answers = json.loads(memo.read_text())
    except (OSError, ValueError):
        answers = {}
    if answers.get("") != state:
        answers = {"": state}
    if question not in answers:
        answers[question] = ask()
        packages.mkdir(parents=True, exist_ok=True)
        memo.write_text(json.dumps(answers))
    return answers[question]


def _host_arch():
    return command_output(["dpkg", "--print-architecture"], "dpkg").strip()


def _foreign_hint(arch):
    return "" if arch == _host_arch() else (
        f" (a foreign architecture needs, as root: dpkg --add-architecture {arch}"
        " && apt-get update)")


def _candidate(packages, name, arch):
    """The version of NAME for ARCH that apt fetches today."""
    spec = f"{name}:{arch}"

    def ask():
        policy = command_output(["apt-cache", "policy", spec], f"cannot resolve {spec}")
        found = re.search(r"Candidate: (\S+)", policy)
        if not found or found.group(1) == "(none)":
            raise VmError(f"cannot resolve {spec}: apt has no version of it{_foreign_hint(arch)}")
        return found.group(1)

    return _apt_answer(packages, f"policy {spec}", ask)


def _unpack(name, arch, version, tmp):
    """Fetches NAME=VERSION for ARCH into the folder TMP; where it is unpacked."""
    spec = f"{name}:{arch}={version}"
    command_output(["apt-get", "download", spec], f"cannot fetch {spec}", cwd=tmp)
    debs = list(Path(tmp).glob("*.deb"))
    if len(debs) != 1:
        raise VmError(f"cannot fetch {spec}: apt-get download left {debs}")
    command_output(["dpkg-deb", "-x", str(debs[0]), f"{tmp}/root"], f"cannot unpack {debs[0].name}")
    debs[0].unlink()
    return Path(tmp) / "root"


def package_path(unpacked, name, path):
    """PATH ("bin/busybox") in the unpacked package NAME, where its release
    puts it: as it is (Debian 12), or under usr/ (Debian 13 ships a merged
    /usr). A VmError naming both if it is in neither."""
    for candidate in (unpacked / path, unpacked / "usr" / path):
        if candidate.exists():
            return candidate
    raise VmError(f"{name} has no {path}, nor usr/{path}")


def debian_files(name, arch, take, complete=lambda folder: True):
    """The folder that holds what TAKE(unpacked, folder) copied out of
    today's version of Debian's package NAME for ARCH. It runs once per
    version, and again when COMPLETE(folder) finds something missing; the
    cache keeps no other version of NAME."""
    packages, lock = _cache_locked(arch)
    with lock:
        version = _candidate(packages, name, arch)
        target = packages / name / version
        if target.is_dir() and not complete(target):
            shutil.rmtree(target)
        if not target.is_dir():
            target.parent.mkdir(parents=True, exist_ok=True)
            with tempfile.TemporaryDirectory(dir=target.parent) as tmp:
                kept = Path(tmp) / "kept"
                kept.mkdir()
                take(_unpack(name, arch, version, tmp), kept)
                for old in target.parent.iterdir():
                    if old.name != Path(tmp).name:
                        shutil.rmtree(old)
                os.rename(kept, target)
        return target


def copy_file(source, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(source, target, follow_symlinks=False)


def busybox(arch):
    def take(unpacked, kept):
        copy_file(package_path(unpacked, "busybox-static", "bin/busybox"), kept / "busybox")
    return debian_files("busybox-static", arch, take) / "busybox"


def flock(arch):
    def take(unpacked, kept):
        copy_file(package_path(unpacked, "util-linux", "bin/flock"), kept / "flock")
    return debian_files("util-linux", arch, take) / "flock"


# The top folders that a merged /usr has only as links into usr/.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def merged_path(path):
    """Where the file PATH of a package lies on a system with a merged /usr."""
    return Path("usr", path) if path.parts[0] in MERGED else path


def c_library(arch):
    """The C library's files, without its documents and character set
    modules, laid out as on a merged /usr."""
    def take(unpacked, kept):
        for folder, dirs, files in os.walk(unpacked):
            dirs[:] = [d for d in dirs if d not in ("share", "gconv")]
            for file in files:
                source = Path(folder) / file
                copy_file(source, kept / merged_path(source.relative_to(unpacked)))
    return debian_files("libc6", arch, take)


# Module files that the kernel may ship compressed, and how to open each.
DECOMPRESS = {".xz": lzma.open, ".gz": gzip.open}


def _plain(module):
    """A module file's name without its compression suffix."""
    for suffix in (*DECOMPRESS, ".zst"):
        if module.endswith(suffix):
            return module.removesuffix(suffix)
    return module


def _module_order(dep, names, package):
    """The modules NAMES, each after those it needs, as insmod must load
    them, by the kernel's modules.dep DEP (plain file names)."""
    needs = {}  # a module's file: the files it needs, the first needed last
    for line in dep.read_text().splitlines():
        module, _, deps = line.partition(":")
        needs[module] = deps.split()
    by_name = {Path(module).name.split(".")[0].replace("-", "_"): module for module in needs}
    order = []

    def add(module):
        for needed in reversed(needs[module]):
            add(needed)
        if module not in order:
            order.append(module)

    for name in names:
        module = by_name.get(name.replace("-", "_"))
        if module is None:
            raise VmError(f"{package} has no module {name}")
        add(module)
    return order


@dataclasses.dataclass(frozen=True)
class Kernel:
    """A kernel in the cache: its image, and the modules that a machine
    loads, as (file, guest path) pairs in the order insmod takes them."""

    image: Path
    modules: list


def kernel(flavour, arch, names=()):
    """Debian's kernel of FLAVOUR ("cloud-amd64", "amd64") for ARCH, the one
    that linux-image-FLAVOUR names today, with the modules NAMES and those
    they need. The cache keeps its image, its modules.dep and the modules
    that machines took, uncompressed for busybox's insmod; a module not yet
    taken fetches the package again, for it and those taken before."""
    meta = f"linux-image-{flavour}:{arch}"

    def ask():
        depends = command_output(["apt-cache", "depends", meta], f"cannot resolve {meta}")
        image = re.search(r"Depends: (linux-image-[^\s:]+)", depends)
        if not image:
            raise VmError(f"cannot resolve {meta}: it depends on no image:\n{depends}")
        return image.group(1)

    # One kernel of each flavour is kept: the one apt names today.
    packages, lock = _cache_locked(arch)
    with lock:
        package = _apt_answer(packages, f"depends {meta}", ask)
        named = packages / f"linux-image-{flavour}.kernel"
        earlier = named.read_text() if named.exists() else package
        if earlier != package:
            shutil.rmtree(packages / earlier, ignore_errors=True)
        named.write_text(package)
    wanted = set(names)

    def complete(cached):
        dep = _modules_dep(cached)
        taken = {module.name.split(".")[0] for module in dep.parent.rglob("*.ko")}
        missing = [module for module in _module_order(dep, wanted, package)
                   if not (dep.parent / module).exists()]
        wanted.update(taken)
        return not missing

    def take(unpacked, kept):
        images = list(package_path(unpacked, package, "boot").glob("vmlinuz-*"))
        if len(images) != 1:
            raise VmError(f"{package} holds {len(images)} kernel images, not one")
        release = images[0].name.removeprefix("vmlinuz-")
        _image_keep(images[0], kept / "boot" / images[0].name)
        tree = package_path(unpacked, package, f"lib/modules/{release}")
        # Debian ships no modules.dep: depmod writes it, from the folder
        # above lib/modules, wherever the release put that.
        if not (tree / "modules.dep").exists():
            command_output(["depmod", "-b", str(tree.parents[2]), release],
                 f"cannot index {package}'s modules")
        dep = kept / "lib/modules" / release / "modules.dep"
        dep.parent.mkdir(parents=True)
        lines = []
        for line in (tree / "modules.dep").read_text().splitlines():
            module, _, needs = line.partition(":")
            lines.append(f"{_plain(module)}: {' '.join(map(_plain, needs.split()))}\n")
        dep.write_text("".join(lines))
        for module in _module_order(dep, wanted, package):
            source = next(tree / (module + suffix) for suffix in ("", *DECOMPRESS, ".zst")
                          if (tree / (module + suffix)).exists())
            if source.suffix == ".zst":
                raise VmError(f"{package}: {source.name}: zstd is not in Python's library")
            (dep.parent / module).parent.mkdir(parents=True, exist_ok=True)
            with DECOMPRESS.get(source.suffix, open)(source, "rb") as packed, \
                    open(dep.parent / module, "wb") as plain:
                shutil.copyfileobj(packed, plain)

    cached = debian_files(package, arch, take, complete)
    dep = _modules_dep(cached)
    tree = dep.parent.relative_to(cached)
    (image,) = cached.glob("boot/vmlinuz-*")
    return Kernel(image, [(dep.parent / module, tree / module)
                          for module in _module_order(dep, names, package)])


def _image_keep(image, target):
    """Keeps the kernel IMAGE at TARGET: gzipped if it is a plain arm64
    Image, as Debian ships it (33 MB), for qemu takes it so, at a third of
    the size; a bzImage is compressed already, and copied as it is."""
    with open(image, "rb") as kernel:
        plain = kernel.read(64)[56:60] == b"ARM\x64"
    if not plain:
        copy_file(image, target)
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(image, "rb") as source, gzip.open(target, "wb", compresslevel=6) as out:
        shutil.copyfileobj(source, out)


def _modules_dep(cached):
    """The modules.dep of the kernel CACHED."""
    (dep,) = cached.glob("lib/modules/*/modules.dep")
    return dep
