"""sigchld-guard: a SIGCHLD handler that must never run. Its disposition is no state to
damage either: the guest installs it again flat out."""

from damages import damage, block_signal


@damage("sigchld-guard-blocked",
        "SIGCHLD blocked (the guest re-installs its handler without end but never touches its mask), "
        "so that a SIGCHLD could no longer reach the handler",
        r"SIGCHLD is blocked")
def sigchld_guard_blocked(images):
    return block_signal(images, images.root()["pid"], "SIGCHLD")
