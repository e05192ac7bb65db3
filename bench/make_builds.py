#!/usr/bin/env python3
"""Two builds of the client for patch-authoring tests and benchmarks.

    bench/make_builds.py MPK_TOOL OUTDIR [SCALE]

Writes OUTDIR/old and OUTDIR/new. At SCALE 1.0: 763 and 770 loose files,
five packages of 550 entries each (2,750), one 200 MB file, Chinese names
and names with spaces, dot-files and an executable script. The new build
changes 40 loose files and 60 package entries, adds 27 files and 30
entries, removes 20 files and 21 entries, and raises the client's version
in UPDATESCHEME.XML. Smaller scales shrink the counts and the big file.
Content is pseudo-random but fixed (seeded), half of it compressible text.
"""
import os
import random
import shutil
import subprocess
import sys

mpk, out = sys.argv[1], sys.argv[2]
scale = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
rng = random.Random(15)


def n(count):
    return max(1, int(round(count * scale)))


def blob(size, salt):
    r = random.Random(salt)
    if salt % 2:
        words = [b"sword", b"shield", b"\xe9\xbe\x99", b"quest", b"npc", b"\n", b"map", b"0.5"]
        parts, total = [], 0
        while total < size:
            w = r.choice(words)
            parts.append(w)
            total += len(w)
        return b"".join(parts)[:size]
    return r.randbytes(size)


def scheme(version):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<update>\n <client name="内测版">\n'
            '  <local_version ver="%d"/>\n </client>\n</update>\n' % version).encode()


def write(path, data, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if executable:
        os.chmod(path, 0o755)


def loose_names(count):
    names = []
    for i in range(count):
        folder = rng.choice(["data", "ui", "界面", "sound files", "maps\\north", "bin"])
        name = rng.choice(["file", "图标", "tex ture", "mesh"]) + "%04d" % i + rng.choice([".dat", ".txt", ".png"])
        names.append(folder + "\\" + name)
    return names


shutil.rmtree(out, ignore_errors=True)
old, new = os.path.join(out, "old"), os.path.join(out, "new")
files = {name: (rng.randint(200, 120_000), i) for i, name in enumerate(loose_names(n(760)))}
removed = set(rng.sample(sorted(files), n(20)))
changed = set(rng.sample(sorted(set(files) - removed), n(40)))
added = {"new\\新文件%03d.dat" % i: (rng.randint(200, 80_000), 10_000 + i) for i in range(n(27))}

for build, version in ((old, 19050611), (new, 19050711)):
    is_new = build == new
    for name, (size, salt) in files.items():
        if is_new and name in removed:
            continue
        data = blob(size, salt + (50_000 if is_new and name in changed else 0))
        write(os.path.join(build, *name.split("\\")), data)
    if is_new:
        for name, (size, salt) in added.items():
            write(os.path.join(build, *name.split("\\")), blob(size, salt))
    write(os.path.join(build, "UPDATESCHEME.XML"), scheme(version))
    write(os.path.join(build, ".config", ".hidden"), b"dot-file\n")
    write(os.path.join(build, "bin", "run game.sh"), b"#!/bin/sh\necho v%d\n" % version, executable=True)
    big = int(200_000_000 * scale)
    r = random.Random(7)
    with open(os.path.join(build, "big video.bik"), "wb") as f:
        chunk = r.randbytes(1 << 20)
        for off in range(0, big, 1 << 20):
            f.write(chunk[: min(1 << 20, big - off)])
        if is_new:
            f.write(b"tail of the new video")

    # Five packages: mask and codec differ between them.
    for p, (mask, method) in enumerate([(6, 1), (0, 2), (2, 0), (4, 1), (6, 2)]):
        stage = os.path.join(out, "stage")
        shutil.rmtree(stage, ignore_errors=True)
        entries = n(550)
        for e in range(entries):
            if is_new and e % 26 == 5 and e < n(21) * 26 // 5:
                continue  # removed entries (21 over the five packages at scale 1)
            salt = p * 100_000 + e + (70_000 if is_new and e % 46 == 7 else 0)
            write(os.path.join(stage, "角色" if e % 3 == 0 else "models", "entry %04d.bin" % e),
                  blob(random.Random(p * 100_000 + e).randint(100, 40_000), salt))
        if is_new:
            for e in range(n(6)):
                write(os.path.join(stage, "added", "新条目 %02d.bin" % e), blob(3000 + e, p * 1000 + e))
        pkg = os.path.join(build, "data", "pack%d.mpk" % p)
        os.makedirs(os.path.dirname(pkg), exist_ok=True)
        subprocess.run([mpk, "create", pkg, stage, "--encrypt", str(mask), "--compress", str(method)],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(out, "stage"), ignore_errors=True)
print(out)
