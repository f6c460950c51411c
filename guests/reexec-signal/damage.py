"""reexec-signal: a re-executed parent and its child, each raising SIGUSR1 against itself."""

from damages import damage, regular_name, block_signal, other_program


@damage("reexec-signal-blocked",
        "SIGUSR1 blocked in the child, so that the signals it raises stay pending and its handler "
        "never runs",
        r"SIGUSR1 is blocked in the child")
def reexec_signal_blocked(images):
    return block_signal(images, images.only_child()["pid"], "SIGUSR1")


@damage("reexec-signal-program",
        "the main process given another program file (the dynamic loader), its own code still mapped, "
        "so that it runs and prints as before",
        r"the (parent|main process) ran /\S+/reexec-signal, now runs /\S+")
def reexec_signal_program(images):
    pid = images.root()["pid"]
    mm = images.mm(pid)
    before = mm["exe_file_id"]
    other = other_program(images, before)
    mm["exe_file_id"] = other["id"]
    return (f"main process {pid}: program file {before} ({regular_name(images, before)}) -> {other['id']} "
            f"({other['reg']['name']})", [f"mm-{pid}.img/0/exe_file_id"])
