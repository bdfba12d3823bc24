#!/usr/bin/env python3
"""Writes COUNT corrupted copies of the seed PDFs given, as m00000.pdf... in OUT_DIR.

  mutate_pdf.py OUT_DIR COUNT SEED.pdf [SEED.pdf ...]

Each copy takes one to eight edits: a byte replaced, a run deleted, a few syntax bytes inserted,
or the tail cut off. The generator is seeded, so a failing copy can be made again.
With OV_MUTATION_SHARD=K/N only the copies whose number is K modulo N are written (each the same
file as in a whole run), so that a long loop can run as N tests side by side."""
import os
import random
import sys

out, count, seeds = sys.argv[1], int(sys.argv[2]), [open(p, "rb").read() for p in sys.argv[3:]]
rng = random.Random(30)
shard, shards = map(int, os.environ.get("OV_MUTATION_SHARD", "0/1").split("/"))
for i in range(count):
    b = bytearray(seeds[i % len(seeds)])
    for _ in range(rng.randint(1, 8)):
        at = rng.randrange(len(b)) if b else 0
        k = rng.randrange(4)
        if k == 0 and b:
            b[at] = rng.randrange(256)
        elif k == 1:
            del b[at:at + rng.randint(1, 16)]
        elif k == 2:
            b[at:at] = bytes(rng.choice(b"0123456789 <>[]/()Robjstream") for _ in range(rng.randint(1, 4)))
        else:
            del b[at:]
    if i % shards != shard:
        continue
    with open(os.path.join(out, "m%05d.pdf" % i), "wb") as f:
        f.write(b)
