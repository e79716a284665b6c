"""Refuse a Python reference held across a `co_await` where the collector cannot see it.

A suspended C++ coroutine frame shows the garbage collector its parameters
and its `Kept` slots, nothing else (docs/architecture.md, "What the collector
sees of a suspended frame"). A plain local that still holds a Python object
when the body suspends is a reference the collector cannot account for: a
cycle through the suspended frame (a dropped task whose teacher keeps the
future it awaits) is then never collected.

    python cmake/check_awaits.py FILE.cpp...

reads every coroutine body in the files (a function returning `Coro` whose
body uses `co_await` or `co_return`) and reports each local of a
Python-holding type (`object`, `nb::object`, `nb::dict`, `nb::list`,
`nb::tuple`, `nb::str`, `auto`...) that may still hold its value at a
`co_await`, on any path through `if`/`else`, loops and `try`/`catch`.
Parameters, `Kept` locals and borrowed `handle`s are exempt. A local stops
holding its value at `x.reset()` or `std::move(x)` (a `std::move` in the
awaiting statement counts: it runs before the suspension), and when its
block ends. Exit status 1 when anything is reported; the build runs it over
the package's sources.
"""
from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

# Types whose locals own a Python reference (a `handle` borrows one: exempt).
HOLDING = {"object", "nb::object", "nb::dict", "nb::list", "nb::tuple", "nb::str",
           "nb::int_", "nb::float_", "nb::bool_", "nb::iterator", "auto"}
EXEMPT = {"Kept", "handle", "nb::handle"}
# Types whose default construction makes a new object (nb::dict() is {}),
# unlike `object`, whose default is null.
DEFAULT_HOLDS = {"nb::dict", "nb::list", "nb::tuple", "nb::str"}

TOKEN = re.compile(r"\s*(?:(\d[\w.']*)|(\w+(?:::\w+)*)|(->|::|==|!=|<=|>=|&&|\|\||[^\s\w]))")


@dataclass(frozen=True)
class Token:
    text: str
    line: int


@dataclass
class Finding:
    path: str
    line: int
    name: str
    declared: int
    function: str

    def __str__(self):
        return (f"{self.path}:{self.line}: in {self.function}: '{self.name}' (declared on line "
                f"{self.declared}) may hold a Python object across this co_await; make it a "
                f"Kept, or reset or move it before the await")


def strip(source: str) -> str:
    """The source with comments, string and character literals and
    preprocessor lines blanked (line numbers kept)."""
    out, i, n = [], 0, len(source)
    while i < n:
        c = source[i]
        at_line_start = source[source.rfind("\n", 0, i) + 1:i].strip() == ""
        if source.startswith("//", i) or (c == "#" and at_line_start):
            end = source.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", source[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokens(text: str, first_line: int = 1) -> list[Token]:
    result, line, pos = [], first_line, 0
    for match in TOKEN.finditer(text):
        line += text.count("\n", pos, match.start(match.lastindex))
        pos = match.start(match.lastindex)
        result.append(Token(match.group(match.lastindex), line))
    return result


def matching(toks: list[Token], i: int) -> int:
    """Index of the bracket closing the one at i."""
    opening = toks[i].text
    closing = {"(": ")", "{": "}", "[": "]"}[opening]
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == opening:
            depth += 1
        elif toks[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError(f"unbalanced {opening} on line {toks[i].line}")


def coroutine_bodies(toks: list[Token]):
    """(name, body tokens without the braces) of each coroutine definition."""
    i = 0
    while i < len(toks) - 2:
        if toks[i].text == "Coro" and re.fullmatch(r"\w+(::\w+)*", toks[i + 1].text) \
                and toks[i + 2].text == "(":
            close = matching(toks, i + 2)
            j = close + 1
            while j < len(toks) and toks[j].text not in ("{", ";"):
                j += 1
            if j < len(toks) and toks[j].text == "{":
                end = matching(toks, j)
                body = toks[j + 1:end]
                if any(t.text in ("co_await", "co_return") for t in body):
                    yield toks[i + 1].text, body
                i = end
                continue
        i += 1


class Body:
    """Abstract interpretation of one body: the state is the set of locals
    that may hold a value (None: the path has ended)."""

    def __init__(self, path: str, function: str):
        self.path, self.function = path, function
        self.findings: dict[tuple[int, str], Finding] = {}
        self.declared: dict[str, int] = {}

    # -- statements -------------------------------------------------------------------

    def block(self, toks, state):
        """Run the statements of toks; the locals declared here end with it."""
        i, local = 0, []
        while i < len(toks) and state is not None:
            i, state = self.statement(toks, i, state, local)
        if state is not None:
            state = state - set(local)
        return state

    def statement(self, toks, i, state, local):
        t = toks[i].text
        if t == "{":
            end = matching(toks, i)
            return end + 1, self.block(toks[i + 1:end], state)
        if t == ";":
            return i + 1, state
        if t == "if":
            return self.if_statement(toks, i, state, local)
        if t in ("while", "for"):
            return self.loop(toks, i, state)
        if t == "try":
            return self.try_statement(toks, i, state)
        end = self.statement_end(toks, i)
        state = self.simple(toks[i:end], state, local)
        if t in ("co_return", "return", "throw", "break", "continue"):
            state = None
        return end + 1, state

    def statement_end(self, toks, i):
        depth = 0
        for j in range(i, len(toks)):
            if toks[j].text in "([{":
                depth += 1
            elif toks[j].text in ")]}":
                depth -= 1
            elif toks[j].text == ";" and depth == 0:
                return j
        return len(toks)

    def sub_statement(self, toks, i, state):
        """One statement as the body of an if, else or loop (its own scope)."""
        local = []
        end, state = self.statement(toks, i, state, local)
        if state is not None:
            state = state - set(local)
        return end, state

    def if_statement(self, toks, i, state, local):
        if toks[i + 1].text == "constexpr":
            i += 1
        close = matching(toks, i + 1)
        cond_local = []  # the condition may declare a local
        state = self.simple(toks[i + 2:close], state, cond_local)
        end, then_state = self.sub_statement(toks, close + 1, state)
        else_state = state
        if end < len(toks) and toks[end].text == "else":
            end, else_state = self.sub_statement(toks, end + 1, state)
        merged = union(then_state, else_state)
        if merged is not None:
            merged = merged - set(cond_local)
        return end, merged

    def loop(self, toks, i, state):
        close = matching(toks, i + 1)
        header = toks[i + 2:close]
        if toks[i].text == "for":
            parts = split_top(header, ";")
            if len(parts) == 3:
                init, cond, step = parts
            else:  # a range-for: `decl : range`
                init, cond, step = header, [], []
        else:
            init, cond, step = [], header, []
        loop_local = []
        state = self.simple(init, state, loop_local)
        entry = state
        for _ in range(2):  # twice: what one iteration leaves reaches the next
            iteration_local = []
            s = self.simple(cond, entry, iteration_local)
            end, s = self.sub_statement(toks, close + 1, s)
            if s is not None:
                s = self.simple(step, s - set(iteration_local), [])
            entry = union(entry, s)
        return end, entry - set(loop_local) if entry is not None else None

    def try_statement(self, toks, i, state):
        end = matching(toks, i + 1)
        body_state = self.block(toks[i + 2:end], state)
        # A handler may start anywhere in the body: what the body may leave
        # held, its start included.
        handler_entry = union(state, body_state)
        result = body_state
        j = end + 1
        while j < len(toks) and toks[j].text == "catch":
            close = matching(toks, j + 1)
            handler_end = matching(toks, close + 1)
            result = union(result, self.block(toks[close + 2:handler_end], handler_entry))
            j = handler_end + 1
        return j, result

    # -- one simple statement or condition -----------------------------------------------

    def simple(self, toks, state, local):
        if state is None or not toks:
            return state
        state = set(state)
        texts = [t.text for t in toks]
        released = self.released(toks)  # a move in the awaiting statement runs first
        for t in toks:
            if t.text == "co_await":
                for name in sorted(state - released):
                    key = (t.line, name)
                    self.findings.setdefault(key, Finding(self.path, t.line, name,
                                                          self.declared.get(name, 0),
                                                          self.function))
        state -= released
        declared = self.declaration(toks)
        if declared:
            for name, holds in declared:
                self.declared[name] = toks[0].line
                local.append(name)
                if holds:
                    state.add(name)
                else:
                    state.discard(name)
        elif len(texts) > 2 and re.fullmatch(r"\w+", texts[0]) and texts[1] == "=":
            if texts[0] in self.declared:  # an assignment to a tracked local
                state.add(texts[0])
        return state

    def released(self, toks):
        texts = [t.text for t in toks]
        names = set()
        for k in range(len(texts) - 3):
            if texts[k] == "std::move" and texts[k + 1] == "(" and texts[k + 3] == ")":
                names.add(texts[k + 2])
            if texts[k + 1] == "." and texts[k + 2] == "reset" and texts[k + 3] == "(":
                names.add(texts[k])
        return names

    def declaration(self, toks):
        """[(name, holds a value afterwards)] when toks declare Python-holding
        locals; [] otherwise (exempt types and anything else)."""
        texts = [t.text for t in toks]
        k = 0
        while k < len(texts) and texts[k] in ("const", "static", "constexpr"):
            k += 1
        if k >= len(texts):
            return []
        type_name = texts[k]
        if type_name in EXEMPT or type_name not in HOLDING:
            return []
        k += 1
        if k < len(texts) and texts[k] in ("&", "&&", "*"):
            return []  # a reference or pointer owns nothing
        if type_name == "auto" and k < len(texts) and texts[k] == "[":
            close = texts.index("]", k)
            return [(name, True) for name in texts[k + 1:close] if name != ","]
        result = []
        for part in split_top(toks[k:], ","):
            if not part or not re.fullmatch(r"\w+", part[0].text):
                return []
            has_init = len(part) > 1
            result.append((part[0].text, has_init or type_name in DEFAULT_HOLDS))
        return result


def union(a, b):
    if a is None:
        return None if b is None else set(b)
    return set(a) if b is None else set(a) | set(b)


def split_top(toks, separator):
    parts, current, depth = [], [], 0
    for t in toks:
        if t.text in "([{":
            depth += 1
        elif t.text in ")]}":
            depth -= 1
        if t.text == separator and depth == 0:
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    return parts


def check_source(source: str, path: str = "<source>") -> list[Finding]:
    findings = []
    for name, body in coroutine_bodies(tokens(strip(source))):
        checker = Body(path, name)
        checker.block(body, set())
        findings += sorted(checker.findings.values(), key=lambda f: (f.line, f.name))
    return findings


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    findings = []
    for name in argv:
        findings += check_source(Path(name).read_text(), name)
    for finding in findings:
        print(finding, file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
