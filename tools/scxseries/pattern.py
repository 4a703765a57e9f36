"""The identifier pattern of -r, read as scxbatch's RE2 reads it and matched
in time linear in the length of the name.

RE2 has no binding for Python on Debian, so the pattern is parsed by
Python's own parser, every construct that RE2 would reject or read
differently is refused with a message that says which, and what is left is
matched by a small Thompson-NFA simulation (a Pike VM) with capture groups
and RE2's leftmost-first rule: the threads are kept in the order of their
priority, and the first to match wins. No input can make it backtrack.

RE2's dialect as this module takes it: \\d \\w \\s \\b \\B are ASCII
([0-9], [0-9A-Za-z_], [\\t\\n\\f\\r ]); $ matches only at the end of the name
(without (?m)); . does not match a line feed (without (?s)); the flags
i m s; counted repetition up to 1000.
"""

import sys

try:  # Python 3.11 and later
    from re import _constants as C, _parser as parser
except ImportError:  # Python 3.7 to 3.10
    import sre_constants as C
    import sre_parse as parser

from scxseries.errors import InputError

# RE2's largest repetition count.
MAX_REPEAT_COUNT = 1000
# Instructions of the program, and its size limit (RE2's default program
# budget is of the same order).
MAX_PROGRAM = 100_000
# A match of more slots (two per group) keeps them in chunks of this many,
# so that a save copies two short tuples, not one of every slot.
_CHUNK = 64

_DIGITS = frozenset("0123456789")
_WORD = frozenset("0123456789abcdefghijklmnopqrstuvwxyz"
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ_")
_SPACE = frozenset("\t\n\f\r ")
_CATEGORIES = {
    C.CATEGORY_DIGIT: (_DIGITS, False),
    C.CATEGORY_NOT_DIGIT: (_DIGITS, True),
    C.CATEGORY_WORD: (_WORD, False),
    C.CATEGORY_NOT_WORD: (_WORD, True),
    C.CATEGORY_SPACE: (_SPACE, False),
    C.CATEGORY_NOT_SPACE: (_SPACE, True),
}

# Why a construct is refused: what RE2 would do with it.
_REFUSED = {
    C.GROUPREF: "a backreference (RE2 has none)",
    C.GROUPREF_EXISTS: "a conditional group (?(...)...) (RE2 has none)",
    C.ASSERT: "a lookahead or lookbehind (RE2 has none)",
    C.ASSERT_NOT: "a negative lookahead or lookbehind (RE2 has none)",
}
for _name, _why in (("ATOMIC_GROUP", "an atomic group (?>...) (RE2 has "
                     "none)"),
                    ("POSSESSIVE_REPEAT", "a possessive repetition such as "
                     "a*+ (RE2 has none)")):
    if hasattr(C, _name):
        _REFUSED[getattr(C, _name)] = _why
_FLAG_REFUSED = {
    C.SRE_FLAG_VERBOSE: "the flag x (RE2 has no verbose mode)",
    C.SRE_FLAG_ASCII: "the flag a (RE2 has none; its classes are ASCII)",
    C.SRE_FLAG_LOCALE: "the flag L (RE2 has none)",
}

# Instructions: (opcode, a, b).
_CHAR, _SPLIT, _JMP, _SAVE, _ASSERT, _MATCH = range(6)
# Assertions.
_BEGIN_TEXT, _END_TEXT, _BEGIN_LINE, _END_LINE, _WORD_B, _NOT_WORD_B = \
    range(6)


class Refused(Exception):
    pass


class Match:
    """The groups of a match: group(i) is the text of group i, None when it
    took no part."""

    def __init__(self, text, slots):
        self._text = text
        self._slots = slots

    def group(self, i=0):
        if not 0 <= 2 * i < len(self._slots):
            raise IndexError("group %d was not tracked" % i)
        start, end = self._slots[2 * i], self._slots[2 * i + 1]
        if start is None or end is None:
            return None
        return self._text[start:end]

    def span(self, i=0):
        return self._slots[2 * i], self._slots[2 * i + 1]


class Pattern:
    """A compiled pattern: groups is the number of capture groups; search
    finds the leftmost-first match anywhere in a text."""

    def __init__(self, text, program, groups):
        self.pattern = text
        self.program = program
        self.groups = groups
        self._programs = {}  # slots tracked -> the program that tracks them

    def search(self, text, groups=None):
        """The leftmost-first match in text, or None. groups (default: all)
        is how many capture groups the match tracks: the slots tracked are
        copied along each thread, so a pattern of thousands of groups costs
        more per step than one of one group. Which match is found does not
        depend on it (as with RE2 asked for fewer groups); the match holds
        only the groups tracked."""
        tracked = self.groups if groups is None else max(0, min(groups,
                                                                self.groups))
        count = 2 * (tracked + 1)
        program = self._programs.get(count)
        if program is None:
            program = self._programs[count] = _tracking(self.program, count)
        return _run(program, count, text)


def _tracking(program, count):
    """program for a match of count slots: the saves of slots from count on
    made no-ops, every jump and split aimed past the no-ops they lead to,
    and, for more than _CHUNK slots, each save told its (chunk, place)."""
    program = [[_JMP, pc + 1, None] if op == _SAVE and a >= count
               else [op, a, divmod(a, _CHUNK) if count > _CHUNK else None]
               if op == _SAVE
               else [op, a, b] for pc, (op, a, b) in enumerate(program)]

    def past(pc):
        while program[pc][0] == _JMP and program[pc][1] > pc:
            pc = program[pc][1]
        return pc

    for instruction in program:
        if instruction[0] in (_JMP, _SPLIT):
            instruction[1] = past(instruction[1])
        if instruction[0] == _SPLIT:
            instruction[2] = past(instruction[2])
    return program


def compile(text):
    """The Pattern of text; raises InputError when Python's parser rejects
    it or it holds what RE2 would reject or read differently."""
    try:
        parsed = parser.parse(text, 0)
    except (C.error, OverflowError, RecursionError) as e:
        raise InputError("cannot compile the regular expression %s: %s"
                         % (text, e))
    try:
        flags = parsed.state.flags
        _check_flags(flags)
        compiler = _Compiler()
        compiler.emit(_SAVE, 0)
        compiler.sequence(parsed, flags)
        compiler.emit(_SAVE, 1)
        compiler.emit(_MATCH)
    except Refused as e:
        raise InputError("the regular expression %s holds %s; scxbatch reads "
                         "-r with RE2, so it is refused" % (text, e))
    except RecursionError:
        raise InputError("the regular expression %s is nested too deeply"
                         % text)
    groups = parsed.state.groups - 1
    return Pattern(text, compiler.program, groups)


def _check_flags(flags):
    for flag, why in _FLAG_REFUSED.items():
        if flags & flag:
            raise Refused(why)


class _Compiler:
    def __init__(self):
        self.program = []

    def emit(self, op, a=None, b=None):
        if len(self.program) >= MAX_PROGRAM:
            raise Refused("more than RE2's program size allows")
        self.program.append([op, a, b])
        return len(self.program) - 1

    def sequence(self, items, flags):
        for op, av in items:
            self.item(op, av, flags)

    def item(self, op, av, flags):
        if op in _REFUSED:
            raise Refused(_REFUSED[op])
        icase = bool(flags & C.SRE_FLAG_IGNORECASE)
        if op is C.LITERAL:
            self.emit(_CHAR, _literal(chr(av), icase))
        elif op is C.NOT_LITERAL:
            test = _literal(chr(av), icase)
            self.emit(_CHAR, lambda c: not test(c))
        elif op is C.ANY:
            dotall = bool(flags & C.SRE_FLAG_DOTALL)
            self.emit(_CHAR, (lambda c: True) if dotall
                      else (lambda c: c != "\n"))
        elif op is C.IN:
            self.emit(_CHAR, _charset(av, icase))
        elif op is C.AT:
            self.emit(_ASSERT, _at(av, flags))
        elif op is C.SUBPATTERN:
            group, add, remove, sub = av
            _check_flags(add)
            inner = (flags | add) & ~remove
            if group is not None:
                self.emit(_SAVE, 2 * group)
            self.sequence(sub, inner)
            if group is not None:
                self.emit(_SAVE, 2 * group + 1)
        elif op is C.BRANCH:
            _, alternatives = av
            jumps = []
            for k, alternative in enumerate(alternatives):
                if k < len(alternatives) - 1:
                    split = self.emit(_SPLIT)
                    self.program[split][1] = len(self.program)
                    self.sequence(alternative, flags)
                    jumps.append(self.emit(_JMP))
                    self.program[split][2] = len(self.program)
                else:
                    self.sequence(alternative, flags)
            for j in jumps:
                self.program[j][1] = len(self.program)
        elif op in (C.MAX_REPEAT, C.MIN_REPEAT):
            low, high, sub = av
            greedy = op is C.MAX_REPEAT
            unbounded = high == C.MAXREPEAT
            if low > MAX_REPEAT_COUNT or (not unbounded
                                          and high > MAX_REPEAT_COUNT):
                raise Refused("a repetition count above %d (RE2's limit)"
                              % MAX_REPEAT_COUNT)
            for _ in range(low):
                self.sequence(sub, flags)
            if unbounded:
                loop = self.emit(_SPLIT)
                self.sequence(sub, flags)
                self.emit(_JMP, loop)
                self._branch(loop, loop + 1, len(self.program), greedy)
            else:
                ends = []
                for _ in range(high - low):
                    split = self.emit(_SPLIT)
                    ends.append(split)
                    self.sequence(sub, flags)
                for split in ends:
                    self._branch(split, split + 1, len(self.program), greedy)
        else:
            raise Refused("a construct that RE2 reads differently (%s)"
                          % str(op).lower())

    def _branch(self, at, body, out, greedy):
        self.program[at][1:] = [body, out] if greedy else [out, body]


def _literal(char, icase):
    if not icase:
        return lambda c: c == char
    variants = frozenset((char, char.lower(), char.upper(),
                          char.swapcase()))
    variants = frozenset(v for v in variants if len(v) == 1)
    return lambda c: c in variants


def _charset(items, icase):
    negate = False
    chars, ranges, sets = set(), [], []
    for op, av in items:
        if op is C.NEGATE:
            negate = True
        elif op is C.LITERAL:
            chars.add(chr(av))
        elif op is C.RANGE:
            ranges.append((av[0], av[1]))
        elif op is C.CATEGORY:
            if av not in _CATEGORIES:
                raise Refused("a class that RE2 reads differently")
            sets.append(_CATEGORIES[av])
        else:
            raise Refused("a class item that RE2 reads differently (%s)"
                          % str(op).lower())
    chars = frozenset(chars)

    def inside(c):
        if c in chars:
            return True
        o = ord(c)
        for low, high in ranges:
            if low <= o <= high:
                return True
        for members, outside in sets:
            if (c in members) != outside:
                return True
        return False

    if icase:
        def test(c):
            return inside(c) or inside(c.lower()[:1] or c) \
                or inside(c.upper()[:1] or c)
    else:
        test = inside
    if negate:
        return lambda c: not test(c)
    return test


def _at(code, flags):
    multiline = bool(flags & C.SRE_FLAG_MULTILINE)
    if code is C.AT_BEGINNING:
        return _BEGIN_LINE if multiline else _BEGIN_TEXT
    if code is C.AT_END:
        return _END_LINE if multiline else _END_TEXT
    if code is C.AT_BEGINNING_STRING:
        return _BEGIN_TEXT
    if code is C.AT_BOUNDARY:
        return _WORD_B
    if code is C.AT_NON_BOUNDARY:
        return _NOT_WORD_B
    if code is C.AT_END_STRING:
        raise Refused("\\Z (RE2 rejects it; its end of text is \\z, or $)")
    raise Refused("an anchor that RE2 reads differently (%s)"
                  % str(code).lower())


def _holds(kind, text, i):
    if kind == _BEGIN_TEXT:
        return i == 0
    if kind == _END_TEXT:
        return i == len(text)
    if kind == _BEGIN_LINE:
        return i == 0 or text[i - 1] == "\n"
    if kind == _END_LINE:
        return i == len(text) or text[i] == "\n"
    before = i > 0 and text[i - 1] in _WORD
    after = i < len(text) and text[i] in _WORD
    return (before != after) == (kind == _WORD_B)


def _add(program, threads, seen, pc, slots, text, i):
    """Adds the thread at pc with its slots to threads, following every
    instruction that consumes nothing, in priority order."""
    stack = [(pc, slots)]
    while stack:
        pc, slots = stack.pop()
        if pc in seen:
            continue
        seen.add(pc)
        op, a, b = program[pc]
        if op == _JMP:
            stack.append((a, slots))
        elif op == _SPLIT:
            stack.append((b, slots))  # the lower priority waits
            stack.append((a, slots))
        elif op == _SAVE:
            if b is None:
                slots = slots[:a] + (i,) + slots[a + 1:]
            else:  # slots in chunks (b: which, where): two short copies
                chunk = slots[b[0]]
                slots = slots[:b[0]] + (
                    chunk[:b[1]] + (i,) + chunk[b[1] + 1:],) + \
                    slots[b[0] + 1:]
            stack.append((pc + 1, slots))
        elif op == _ASSERT:
            if _holds(a, text, i):
                stack.append((pc + 1, slots))
        else:
            threads.append((pc, slots))


def _run(program, slot_count, text):
    """The leftmost-first match of program in text, or None. More than
    _CHUNK slots are kept in chunks of _CHUNK (see _tracking)."""
    chunks = slot_count > _CHUNK
    empty = (None,) * slot_count if not chunks else tuple(
        (None,) * min(_CHUNK, slot_count - k)
        for k in range(0, slot_count, _CHUNK))
    threads = []
    _add(program, threads, set(), 0, empty, text, 0)
    matched = None
    for i in range(len(text) + 1):
        c = text[i] if i < len(text) else None
        following, seen = [], set()
        for pc, slots in threads:
            op, a, _ = program[pc]
            if op == _MATCH:
                matched = slots
                break  # the threads after this one have lower priority
            if c is not None and a(c):
                _add(program, following, seen, pc + 1, slots, text, i + 1)
        if c is None:
            break
        if matched is None:
            # A match may still begin at the next position, at the lowest
            # priority.
            _add(program, following, seen, 0, empty, text, i + 1)
        if not following and matched is not None:
            break
        threads = following
    if matched is not None and chunks:
        matched = sum(matched, ())
    return None if matched is None else Match(text, matched)


if __name__ == "__main__":  # a quick look: pattern.py REGEX NAME
    m = compile(sys.argv[1]).search(sys.argv[2])
    print(None if m is None else [m.group(k) for k in range(
        compile(sys.argv[1]).groups + 1)])
