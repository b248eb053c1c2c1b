#!/usr/bin/python3
"""Side by side with KeePassXC, each program as a whole process.

The same database is made in both programs: 10 000 entries, each with two earlier versions,
and a copy of it with 100 more entries. Then, in turns (paired runs), each program opens and
lists it, opens it and changes one entry and saves, and opens it and merges the copy into it;
each program's key derivation alone is timed the same way (TamrelSafe: the derivation step of
the tool; KeePassXC: listing an empty database made with the same settings). The medians are
printed beyond each program's derivation, with the ratios KeePassXC / TamrelSafe.

Needs keepassxc-cli (Debian package keepassxc), python3-pykeepass and a build of the tool:
    cmake --build build-rel --target tamrel_side_by_side
    /usr/bin/python3 bench/side_by_side.py [--build build-rel] [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

PASSPHRASE = "side by side passphrase"
ENTRIES = 10000
VERSIONS = 3
NOTES_BYTES = 150
MORE_ON_COPY = 100
EDITED = "Entry 5000"


def entry_fields(index, version):
    return {
        "title": f"Entry {index}",
        "username": f"user{index}@example.org",
        "password": f"password {index} version {version}",
        "url": f"site{index}.example.org",
        "notes": chr(ord("a") + index % 26) * NOTES_BYTES,
    }


def make_keepass(path, copy_path, empty_path):
    from pykeepass import create_database

    create_database(empty_path, password=PASSPHRASE).save()
    database = create_database(path, password=PASSPHRASE)
    root = database.root_group
    for index in range(ENTRIES):
        fields = entry_fields(index, 0)
        entry = database.add_entry(root, fields["title"], fields["username"], fields["password"],
                                   url=fields["url"], notes=fields["notes"])
        for version in range(1, VERSIONS):
            entry.save_history()
            entry.password = entry_fields(index, version)["password"]
    database.save()
    shutil.copy(path, copy_path)
    grown = __import__("pykeepass").PyKeePass(copy_path, password=PASSPHRASE)
    for index in range(MORE_ON_COPY):
        grown.add_entry(grown.root_group, f"Other {index}", "other", "p")
    grown.save()


def run(command, stdin):
    start = time.perf_counter()
    subprocess.run(command, input=stdin.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-rel")
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    tool = os.path.abspath(os.path.join(options.build, "bench", "tamrel_side_by_side"))
    work = tempfile.mkdtemp(prefix="side-by-side-")
    try:
        own, own_copy, own_work = (os.path.join(work, name) for name in ("own.db", "own-copy.db", "own-work.db"))
        kp, kp_copy, kp_empty, kp_work = (os.path.join(work, name)
                                          for name in ("kp.kdbx", "kp-copy.kdbx", "kp-empty.kdbx", "kp-work.kdbx"))
        line = PASSPHRASE + "\n"
        subprocess.run([tool, "make", own, str(ENTRIES), str(VERSIONS), str(NOTES_BYTES)], input=line.encode(), check=True)
        subprocess.run([tool, "grow", own, own_copy, str(MORE_ON_COPY)], input=line.encode(), check=True)
        make_keepass(kp, kp_copy, kp_empty)
        print(f"files: TamrelSafe {os.path.getsize(own) / 1e6:.1f} MB, KeePassXC {os.path.getsize(kp) / 1e6:.1f} MB")

        steps = {
            "derivation": ([tool, "derive", own], ["keepassxc-cli", "ls", "-q", kp_empty]),
            "open + list": ([tool, "open", own_work], ["keepassxc-cli", "ls", "-q", "-R", "-f", kp_work]),
            "open + edit + save": ([tool, "edit", own_work, EDITED],
                                   ["keepassxc-cli", "edit", "-q", "-u", "changed", kp_work, EDITED]),
            "open + merge + save": ([tool, "merge", own_work, own_copy],
                                    ["keepassxc-cli", "merge", "-q", "-s", kp_work, kp_copy]),
        }
        times = {step: ([], []) for step in steps}
        for _ in range(options.runs):
            for step, (own_command, kp_command) in steps.items():
                shutil.copy(own, own_work)
                shutil.copy(kp, kp_work)
                times[step][0].append(run(own_command, line))
                times[step][1].append(run(kp_command, line))

        own_derivation = statistics.median(times["derivation"][0])
        kp_derivation = statistics.median(times["derivation"][1])
        print(f"{'step':22} {'TamrelSafe':>12} {'KeePassXC':>12} {'beyond derivation':>20} {'ratio':>7}")
        for step, (own_times, kp_times) in times.items():
            own_median, kp_median = statistics.median(own_times), statistics.median(kp_times)
            if step == "derivation":
                print(f"{step:22} {own_median:11.3f}s {kp_median:11.3f}s")
                continue
            own_beyond, kp_beyond = own_median - own_derivation, kp_median - kp_derivation
            ratio = kp_beyond / own_beyond if own_beyond > 0 else float("nan")
            print(f"{step:22} {own_median:11.3f}s {kp_median:11.3f}s {own_beyond:9.3f}s {kp_beyond:9.3f}s {ratio:6.1f}x")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
