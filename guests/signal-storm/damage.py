"""signal-storm: dispositions, a blocked mask, a pending alarm. Its dispositions and handler
flags are no state to damage: it installs them again flat out, so changed ones would be
put back within a microsecond of the restore. Its blocked set it only adds to."""

from damages import damage, block_signal


@damage("signal-storm-alarm-blocked",
        "SIGALRM added to the blocked set, which the guest only ever adds to, so it stays blocked",
        r"SIGALRM is blocked|the alarm never fired")
def signal_storm_alarm_blocked(images):
    return block_signal(images, images.root()["pid"], "SIGALRM")


@damage("signal-storm-alarm",
        "the alarm timer flipped: a pending alarm removed, or one of a second armed where none was "
        "pending",
        r"ITIMER_REAL of the main process (was (not )?armed|expired between the readings, and SIGALRM is "
        r"neither pending nor delivered)|the alarm never fired|"
        # An alarm armed where none was, fired into its handler as the restored tree stopped.
        r"action of SIGALRM was a handler at 0x[0-9a-f]+, now the default action")
def signal_storm_alarm(images):
    pid = images.root()["pid"]
    real = images.core(pid)["tc"]["timers"]["real"]
    before = dict(real)
    if real["vsec"] == real["vusec"] == 0:
        real["vsec"] = 1
    else:
        real["vsec"] = real["vusec"] = 0
    fields = [f"core-{pid}.img/0/tc/timers/real/{f}" for f in ("vsec", "vusec") if real[f] != before[f]]
    return (f"main process {pid}: alarm due in {before['vsec']}.{before['vusec']:06d} s -> "
            f"{real['vsec']}.{real['vusec']:06d} s (0: none)", fields)
