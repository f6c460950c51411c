"""msgq-pingpong: requests and replies in one System V message queue."""

import base64
import struct

from damages import damage, only_image
from images import DamageError


MSGRCV = 70  # the x86-64 system call number


@damage("msgq-reply-ahead",
        "a reply queued ahead of its request: the answer to the request the child waits for put at "
        "the head of the queue, as though the child had answered before it was asked",
        r"the message queue with key 9977 hold")
def msgq_reply_ahead(images):
    child = images.only_child()["pid"]
    registers = images.core(child)["thread_info"]["gpregs"]
    if registers["orig_ax"] != MSGRCV:
        raise DamageError("the child is not waiting for a request at this moment")
    request = registers["r10"]  # msgrcv's message type
    name = only_image(images, "ipcns-msg-", "System V message queue")
    queue = images.entry(name)
    reply = request + 1
    # A message is its type and size, then its text: the number as a 64-bit integer.
    text = base64.b64encode(struct.pack("<q", reply)).decode()
    queue["extra"][0:0] = [{"mtype": reply, "msize": 8}, text]
    queue["qnum"] += 1
    return (f"queue {queue['desc']['key']}: a reply of type {reply} put ahead of the request {request} "
            f"the child waits for ({queue['qnum']} message(s) now)", [f"{name}/0/qnum", f"{name}/0/extra"])
