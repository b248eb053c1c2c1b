#!/usr/bin/python3
"""Side by side with KeePassXC, each program as a whole process.

The same database is made in both programs: 10 000 entries, each with two earlier versions,
and a copy of it with 100 more entries. Then, in turns (paired runs), each program opens and
lists it, opens it and changes one entry and saves, and opens it and merges the copy into it;
each program's key derivation alone is timed the same way (TamrelSafe: the derivation step of
the tool; KeePassXC: listing an empty database made with the same settings). The medians are
printed beyond each program's derivation, with the ratios KeePassXC / TamrelSafe.

Needs keepassxc-cli (Debian package keepassxc) and a build of the tool:
    cmake --build build-rel --target tamrel_side_by_side
    /usr/bin/python3 bench/side_by_side.py [--build build-rel] [--runs 5]
"""

import argparse
import base64
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from xml.sax.saxutils import escape

PASSPHRASE = "side by side passphrase"
ENTRIES = 10000
VERSIONS = 3
NOTES_BYTES = 150
MORE_ON_COPY = 100
EDITED = "Entry 5000"


def entry_fields(index, version):
    return {
        "Title": f"Entry {index}",
        "UserName": f"user{index}@example.org",
        "Password": f"password {index} version {version}",
        "URL": f"site{index}.example.org",
        "Notes": chr(ord("a") + index % 26) * NOTES_BYTES,
    }


def keepass_xml(more):
    """KeePass XML of the same entries, each with its earlier versions, and `more` added ones."""

    def uuid(number):
        return base64.b64encode(number.to_bytes(16, "big")).decode()

    def fields(values):
        return "".join(f"<String><Key>{key}</Key><Value>{escape(value)}</Value></String>" for key, value in values.items())

    parts = ["<KeePassFile><Meta><DatabaseName>side by side</DatabaseName></Meta><Root><Group>",
             f"<UUID>{uuid(1)}</UUID><Name>Root</Name>"]
    for index in range(ENTRIES):
        versions = [entry_fields(index, version) for version in range(VERSIONS)]
        history = "".join(f"<Entry><UUID>{uuid(index + 2)}</UUID>{fields(version)}</Entry>" for version in versions[:-1])
        parts.append(f"<Entry><UUID>{uuid(index + 2)}</UUID>{fields(versions[-1])}<History>{history}</History></Entry>")
    for index in range(more):
        parts.append(f"<Entry><UUID>{uuid(ENTRIES + index + 2)}</UUID>"
                     f"{fields({'Title': f'Other {index}', 'UserName': 'other', 'Password': 'p'})}</Entry>")
    parts.append("</Group></Root></KeePassFile>")
    return "".join(parts)


def make_keepass(path, copy_path, empty_path, work):
    password_twice = (PASSPHRASE + "\n") * 2
    for target, more in ((path, 0), (copy_path, MORE_ON_COPY), (empty_path, None)):
        xml = os.path.join(work, "import.xml")
        with open(xml, "w", encoding="utf-8") as file:
            file.write(keepass_xml(more) if more is not None else
                       "<KeePassFile><Meta></Meta><Root><Group><Name>Root</Name></Group></Root></KeePassFile>")
        subprocess.run(["keepassxc-cli", "import", "-q", "-p", xml, target], input=password_twice.encode(),
                       stdout=subprocess.DEVNULL, check=True)
        os.remove(xml)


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
        make_keepass(kp, kp_copy, kp_empty, work)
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
