"""table.py: the plans and the results page of scripts/damage-table.sh.

  table.py plan DIR              writes DIR/control.plan (every guest, its images decoded
                                 and encoded unchanged) and DIR/round-K.plan for K from 1,
                                 the K-th damage of every guest that has one (those whose
                                 dumps are taken in a state, in rounds of their own, with
                                 DIR/round-K.args: the driver's arguments for it, one a
                                 line); prints the runs' names (control, round-1, ...), one
                                 a line
  table.py retry DIR K           writes DIR/retry-K.plan of the damages whose last run
                                 proved nothing (see retried), and DIR/retry-K-STATE.plan
                                 (and .args) of those taken in a state, and prints their
                                 names, or prints nothing when there are none
  table.py page DIR PAGE COMMAND writes the page of guests by damage from the runs' JSON
                                 results (DIR/NAME.json beside each NAME.plan) and the
                                 damage logs (DIR/NAME.log), headed by COMMAND; prints
                                 each damage not yet caught, and exits 1 when the control
                                 did not pass for every guest or any damage was not caught

A control row passes when the guest passed, or failed as the expected verdicts of the
criu templates say it does (its verdict "fail" with that known loss). A damaged row is
caught when the guest failed with a reason that the damage's regular expression matches;
it is "not caught" when the guest passed or failed for another reason, and "not done"
when the damage could not be done to the dump the run took.
"""

import collections
import json
import os
import re
import sys

import damages

NOT_DONE = "damage not done: "
RESTORE_FAILED = re.compile(r"restart \d+ failed: ")
RETRIES = 2


def retried(result):
    """Whether a damaged run proved nothing either way, and its damage is run again (at
    most RETRIES times, at other moments): its dump came at a moment the damage cannot be
    done to (signal-storm dumped inside its alarm's handler, SIGALRM blocked already), or
    criu could not restore the damaged images at all, so that no judge saw a restored tree
    (thread-own-stack's stack made inaccessible where criu's restorer had a thread's
    frame to put on it)."""
    if not result or result["verdict"] != "fail":
        return False
    reason = result.get("reason", "")
    return NOT_DONE in reason or RESTORE_FAILED.match(reason) is not None


def states(chosen):
    """The states the damages' dumps are taken in, in their order ("" for any moment)."""
    return list(dict.fromkeys(d.at for d in chosen))


def rounds():
    """The damages of each round: round K holds the K-th damage of each guest, first of
    those taken at any moment, then of those taken in each state."""
    found = []
    for at in states(damages.DAMAGES):
        by_guest = collections.defaultdict(list)
        for d in damages.DAMAGES:
            if d.at == at:
                by_guest[d.guest].append(d)
        count = max(len(ds) for ds in by_guest.values())
        found += [[ds[k] for ds in by_guest.values() if k < len(ds)] for k in range(count)]
    return found


def write_run(directory, name, chosen):
    """The plan of the run `name` (its damages, all taken in one state) and its driver's
    arguments, where the state is one; prints its name."""
    with open(os.path.join(directory, f"{name}.plan"), "w") as f:
        for d in chosen:
            f.write(f"{d.guest} {d.name}\n")
    if chosen[0].at:
        with open(os.path.join(directory, f"{name}.args"), "w") as f:
            f.write(f"--at\n{chosen[0].at}\n")
    print(name)


def write_plans(directory):
    with open(os.path.join(directory, "control.plan"), "w") as f:
        f.write("* control\n")
    print("control")
    for k, chosen in enumerate(rounds(), 1):
        write_run(directory, f"round-{k}", chosen)


def retry_name(k, at):
    return f"retry-{k}-{at}" if at else f"retry-{k}"


def results(directory, name):
    """The guests' results of one run, by guest name (none when the run wrote none)."""
    path = os.path.join(directory, f"{name}.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return {g["name"]: g for g in json.load(f).get("guests", [])}


def damage_logs(directory, name):
    """What each damage changed, by guest: the lines the tool printed in the run, without
    the fields (which it checked)."""
    logs = collections.defaultdict(list)
    path = os.path.join(directory, f"{name}.log")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                guest, _, text = line.partition(" ")
                text = text.split(": ", 1)[-1].strip()
                if text and not text.startswith("fields:"):
                    logs[guest].append(text.split(": ", 1)[-1])
    return logs


def cell(text, limit=400):
    """A table cell: one line, its bars escaped, at most `limit` characters, and the paths
    of the checkout (the working directory) relative to it."""
    text = " ".join((text or "").split()).replace(os.getcwd() + "/", "")
    if len(text) > limit:
        text = text[: limit - 3] + "..."
    return text.replace("|", "\\|")


def verdict_of(result):
    if result is None:
        return "no verdict"
    return result["verdict"].upper() + (" (known)" if result.get("known") else "")


def control_rows(control):
    rows, failed = [], []
    for guest, result in control.items():
        ok = result["verdict"] == "pass" or (result["verdict"] == "fail" and result.get("known"))
        rows.append((guest, "control", "every image decoded and encoded unchanged", "", verdict_of(result),
                     result.get("reason", ""), "as expected" if ok else "**NOT AS EXPECTED**"))
        if not ok:
            failed.append(f"{guest}: {verdict_of(result)} {result.get('reason', '')}")
    return rows, failed


def outcome_of(d, result):
    reason = result.get("reason", "") if result else ""
    if result is None:
        return "no verdict"
    if NOT_DONE in reason:
        return "not done"
    if result["verdict"] == "fail" and re.search(d.expect, reason):
        return "caught"
    return "not caught"


def planned(directory, name):
    """The damage names of the plan NAME, by guest."""
    path = os.path.join(directory, f"{name}.plan")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return dict(line.split() for line in f if line.strip() and not line.startswith("*"))


def last_runs(directory):
    """Each damage's last run: its round, or the last retry that ran it again."""
    last = {}
    for k, chosen in enumerate(rounds(), 1):
        for d in chosen:
            last[d.name] = f"round-{k}"
    for k in range(1, RETRIES + 1):
        for at in states(damages.DAMAGES):
            for name in planned(directory, retry_name(k, at)).values():
                last[name] = retry_name(k, at)
    return last


def write_retry(directory, k):
    if k > RETRIES:
        return
    again = []
    for d in damages.DAMAGES:
        run = last_runs(directory).get(d.name)
        result = results(directory, run).get(d.guest) if run else None
        if retried(result):
            again.append(d)
    for at in states(again):
        write_run(directory, retry_name(k, at), [d for d in again if d.at == at])


def damage_rows(directory):
    """A row per damage, from its last run, and a line for each damage that was not caught."""
    rows, missed = [], []
    last = last_runs(directory)
    for chosen in rounds():
        for d in chosen:
            found = results(directory, last[d.name])
            logs = damage_logs(directory, last[d.name])
            result = found.get(d.guest)
            outcome = outcome_of(d, result)
            reason = result.get("reason", "") if result else ""
            shown = outcome if outcome == "caught" else f"**{outcome.upper()}**"
            done = "; ".join(logs.get(d.guest, []))
            outcome_cell = f"{shown} `/{d.expect}/`"
            state = d.state + (f" (dumped held at {d.at}: --at {d.at})" if d.at else "")
            rows.append((d.guest, d.name, state, done, verdict_of(result), reason, outcome_cell))
            if outcome != "caught":
                line = f"{outcome}: {d.name} ({d.guest}): {verdict_of(result)} {cell(reason, 200)}"
                missed.append(line.rstrip())
    return rows, missed


def write_page(directory, page, command):
    control = results(directory, "control")
    control_table, control_failed = control_rows(control)
    table, missed = damage_rows(directory)
    # Each guest's control, then its damages, the guests in catalog order (as the
    # control lists them).
    order = list(control) + [d.guest for d in damages.DAMAGES]
    rows = sorted(control_table + table, key=lambda row: order.index(row[0]))
    lines = [
        "# Damaged criu images",
        "",
        "Every guest through criu by the driver's command templates, the images of each dump damaged",
        "in the one piece of state the guest exists for before the restore (tools/damage/damage.py), and",
        "a control of every image decoded and encoded unchanged. Made by:",
        "",
        f"    {command}",
        "",
        "A control row must be as expected (a pass, or the templates' known failure); a damaged row is",
        "caught when the guest fails with a reason matching the damage's regular expression. A damaged",
        "run that proves nothing either way (its dump at a moment the damage cannot be done to, or",
        "damaged images criu cannot restore at all) is run again at other moments, at most twice. A",
        "damage of what only a tree held still from the",
        "reading before its checkpoint to the dump can show is done to dumps taken with the tree held",
        "in a state (guest-driver run --at).",
        "",
        "| guest | damage | what it changes | in this run | verdict | reason | outcome |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(cell(c) for c in row) + " |")
    lines += ["", "Guests that cannot be damaged in an image in a way that makes sense:", ""]
    for u in damages.UNDAMAGEABLE:
        lines.append(f"- {u.guest}: {u.why}.")
    with open(page, "w") as f:
        f.write("\n".join(lines) + "\n")

    for line in control_failed:
        print(f"control not as expected: {line}")
    for line in missed:
        print(line)
    caught = len(table) - len(missed)
    print(f"{caught} of {len(table)} damages caught; the control as expected for "
          f"{len(control_table) - len(control_failed)} of {len(control_table)} guests")
    return 0 if not control_failed and control and not missed else 1


def main(argv):
    if len(argv) == 2 and argv[0] == "plan":
        write_plans(argv[1])
        return 0
    if len(argv) == 3 and argv[0] == "retry":
        write_retry(argv[1], int(argv[2]))
        return 0
    if len(argv) == 4 and argv[0] == "page":
        return write_page(argv[1], argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
