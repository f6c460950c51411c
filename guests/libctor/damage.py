"""libctor: the second twin's mappings backed by the first twin's file (see swap_twin in
tools/damage/damages.py)."""

import re

from damages import damage, swap_twin

FIRST, SECOND = "libctor-a.so", "libctor-b.so"

damage("libctor-twin-swap",
       f"{SECOND}'s mappings backed by {FIRST}'s file: calls of the second twin run the first twin's code",
       rf"{re.escape(SECOND)}; now [^;]*{re.escape(FIRST)}|wrong twin")(swap_twin(FIRST, SECOND))
