"""pty-echo: a pseudo-terminal pair, the master in packet mode, the slave's modes set."""

import termios

from damages import damage
from images import DamageError


PTMX_MAJOR = 5  # /dev/ptmx is 5:2; the slaves are 136:N


def pseudo_terminals(images, is_master):
    return [(i, e) for i, e in enumerate(images.entries("tty-info.img"))
            if e["type"] == "PTY" and (((e["rdev"] >> 8) & 0xFFF) == PTMX_MAJOR) == is_master]


def the_terminal(images, is_master):
    found = pseudo_terminals(images, is_master)
    if len(found) != 1:
        side = "master" if is_master else "slave"
        raise DamageError(f"the dump holds {len(found)} pseudo-terminal {side}s, not one")
    return found[0]


@damage("pty-echo-packet-mode",
        "packet mode cleared on the master",
        r"packet mode")
def pty_echo_packet_mode(images):
    index, master = the_terminal(images, is_master=True)
    if not master.get("packet_mode"):
        raise DamageError("the master is not in packet mode")
    master["packet_mode"] = False
    return (f"master {master['id']} (index {master['pty']['index']}): packet mode cleared",
            [f"tty-info.img/{index}/packet_mode"])


@damage("pty-echo-termios",
        "the slave's local modes given back ECHO and ICANON, which the guest cleared",
        r"gained (ICANON|ECHO)[^;]* in its local modes")
def pty_echo_termios(images):
    index, slave = the_terminal(images, is_master=False)
    before = slave["termios"]["c_lflag"]
    slave["termios"]["c_lflag"] |= termios.ECHO | termios.ICANON
    return (f"slave {slave['id']} (index {slave['pty']['index']}): c_lflag {before:#o} -> "
            f"{slave['termios']['c_lflag']:#o}", [f"tty-info.img/{index}/termios/c_lflag"])
