"""atfork-thread: the forked child's second thread, started by a fork handler."""

from damages import damage
from images import DamageError


@damage("atfork-thread-thread-dropped",
        "the child's sleeping thread, started by the library's fork handler, dropped",
        r"the child has 1 thread, had 2|child has 1 thread\(s\), expected 2")
def atfork_thread_thread_dropped(images):
    child = images.only_child()
    others = [tid for tid in child["threads"] if tid != child["pid"]]
    if len(others) != 1:
        raise DamageError(f"the child runs {len(others)} threads besides its main one, not one")
    index = images.processes().index(child)
    position = child["threads"].index(others[0])
    fields = [f"pstree.img/{index}/threads/{i}" for i in range(position, len(child["threads"]))]
    child["threads"].remove(others[0])
    images.remove(f"core-{others[0]}.img")
    return f"child {child['pid']}: thread {others[0]} dropped", fields + [f"core-{others[0]}.img"]
