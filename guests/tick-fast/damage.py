"""tick-fast: its count, which lives only in memory (see damage_count in tools/damage/damages.py)."""

from damages import COUNT_JUMP, damage, damage_count

damage("tick-fast-count",
       f"the count in memory (main's ebx, where the dump holds it) moved by {COUNT_JUMP}",
       r"count went from")(damage_count)
