"""Order agreement of two word sequences, 2 LCS / (|a| + |b|), as the text tests and the text
benchmark measure reading order."""


def lcs(a, b):
    """Length of the longest common subsequence, by the bit-parallel form of its table (one
    integer holds a row of it): thousands of words take milliseconds."""
    masks = {}
    for i, x in enumerate(a):
        masks[x] = masks.get(x, 0) | (1 << i)
    full = (1 << len(a)) - 1
    v = full
    for y in b:
        u = v & masks.get(y, 0)
        v = ((v + u) | (v - u)) & full
    return len(a) - bin(v).count("1")


def agree(a, b):
    return 2 * lcs(a, b) / max(1, len(a) + len(b))
