#!/usr/bin/env python3
"""Finds co_await in the condition of an if, while or switch, and co_await
operands that build temporaries g++ 12 destroys twice.

g++ 12 miscompiles a co_await whose operand is a temporary when it sits in
such a condition: once the await suspends, the resumed coroutine runs on a
corrupted frame (a crash at any optimisation level, or worse, silently wrong
state). Await first, then test: `if (const auto r = co_await f(); !r)` or a
named result. A declaration condition (`if (auto r = co_await f())`) and the
init-statement are compiled correctly and are allowed.

g++ 12 also destroys some temporaries of a co_await operand twice, whether the
awaited call returns or throws: a lambda's closure (its copied captures: a
shared_ptr's count drops below its holders), a braced aggregate (`Args{...}`,
`{.field = ...}`) and the temporaries a branch of `?:` builds. Name them
before the wait: `const Guard current = [scope] {...};` then
`co_await f(current)`. Plain constructor calls and string literals converted
to QString or std::string are destroyed once and are allowed; so are lambdas
that capture only by reference or `this` (their closure has nothing to free).

Usage: check_co_await_conditions.py <source root> [<dir> ...]; prints each
offending line and exits 1 if there is one.
"""
import functools
import os
import re
import sys

KEYWORD = re.compile(r'\b(if|while|switch)\s*(constexpr\s*)?\(')
SUFFIXES = ('.cpp', '.h', '.cc', '.hpp')


# Where strip() must look: a comment, a raw string, a string or a character.
LEXEME = re.compile(r'//|/\*|R"|["\']')
RAW_OPEN = re.compile(r'R"([^(]*)\(')
# `operator co_await` declares the operator: no operand follows.
OPERATOR_BEFORE = re.compile(r'\boperator\s*$')


@functools.lru_cache(maxsize=2)
def strip(text):
    """Blanks out comments and string/char literals, keeping offsets. It
    jumps from one place that may start one to the next (a scan of every
    character took most of the run), and each file's text is stripped once
    for both rules."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        m = LEXEME.search(text, i)
        if not m:
            break
        i = m.start()
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out[i:j] = ' ' * (j - i)
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = [ch if ch == '\n' else ' ' for ch in text[i:j]]
            i = j
        elif c == 'R':
            m = RAW_OPEN.match(text, i)
            if not m:
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out[i:j] = [ch if ch == '\n' else ' ' for ch in text[i:j]]
            i = j
        else:
            if c == "'" and 0 < i < n - 1 and text[i - 1].isalnum() and text[i + 1].isdigit() \
                    and re.search(r'\b\d[\w\']*$', text[max(0, i - 40):i]):
                i += 1  # digit separator such as 18'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out[i + 1:j - 1] = ' ' * max(0, j - i - 2)
            i = j
    return ''.join(out)


def condition_part(inner):
    """The part of an if/switch head that is a plain condition expression:
    None when it is a declaration (`auto r = co_await ...`), else the text
    after any init-statement."""
    depth = 0
    last_semicolon = -1
    for k, ch in enumerate(inner):
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
        elif ch == ';' and depth == 0:
            last_semicolon = k
    cond = inner[last_semicolon + 1:]
    # A declaration condition: a type and a name, then a single '='.
    if re.match(r'\s*(const\s+)?[A-Za-z_][\w:<>,\s\*&]*\s+[A-Za-z_]\w*\s*=[^=]', cond):
        return None
    return cond


def offending(text):
    clean = strip(text)
    for m in KEYWORD.finditer(clean):
        start = m.end()
        depth, k = 1, start
        while k < len(clean) and depth:
            if clean[k] == '(':
                depth += 1
            elif clean[k] == ')':
                depth -= 1
            k += 1
        cond = condition_part(clean[start:k - 1])
        if cond is not None and re.search(r'\bco_await\b', cond):
            yield clean.count('\n', 0, m.start()) + 1


IDENT = re.compile(r'[A-Za-z_]\w*')


def closing(text, i):
    """The index of the bracket that closes the one at i."""
    depth = 0
    for k in range(i, len(text)):
        if text[k] in '([{':
            depth += 1
        elif text[k] in ')]}':
            depth -= 1
            if depth == 0:
                return k
    return len(text) - 1


def skip_space(text, i):
    while i < len(text) and text[i].isspace():
        i += 1
    return i


def template_args(text, i):
    """The index of the '>' closing template arguments opened at i, when a
    call, a brace or '::' follows them; None for a less-than."""
    depth, k = 0, i
    while k < min(len(text), i + 400):
        ch = text[k]
        if ch == '<':
            depth += 1
        elif ch == '>':
            depth -= 1
            if depth == 0:
                j = skip_space(text, k + 1)
                if text.startswith('::', j) or (j < len(text) and text[j] in '({'):
                    return k
                return None
        elif ch in ';{}':
            return None
        elif ch == '(':
            k = closing(text, k)
        k += 1
    return None


def operand_end(text, i):
    """The end of the unary expression that starts at i (a co_await operand):
    prefix operators, then a name, a parenthesis or a lambda, then calls,
    subscripts, braces, members and template arguments."""
    i = skip_space(text, i)
    while i < len(text) and text[i] in '*&!-+~':
        i = skip_space(text, i + 1)
    if i < len(text) and text[i] == '(':
        i = closing(text, i) + 1
    elif i < len(text) and text[i] == '[':
        i = skip_space(text, closing(text, i) + 1)
        if i < len(text) and text[i] == '(':
            i = closing(text, i) + 1
        body = text.find('{', i)
        i = len(text) if body < 0 else closing(text, body) + 1
    else:
        m = IDENT.match(text, skip_space(text, i + 2) if text.startswith('::', i) else i)
        if not m:
            return i
        i = m.end()
    while True:
        j = skip_space(text, i)
        if text.startswith('::', j) or text.startswith('->', j) or \
                (text.startswith('.', j) and not text[j + 1:j + 2].isdigit()):
            m = IDENT.match(text, skip_space(text, j + (1 if text[j] == '.' else 2)))
            if not m:
                return i
            i = m.end()
        elif j < len(text) and text[j] == '<':
            k = template_args(text, j)
            if k is None:
                return i
            i = k + 1
        elif j < len(text) and text[j] in '([{':
            i = closing(text, j) + 1
        else:
            return i


def split_top(text, sep=','):
    parts, depth, start = [], 0, 0
    for k, ch in enumerate(text):
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return parts


def lambdas(op):
    """(capture list, body start, body end) of each lambda in op."""
    for m in re.finditer(r'\[', op):
        k = m.start()
        before = op[:k].rstrip()
        if before and (before[-1].isalnum() or before[-1] in '_)]>'):
            continue  # a subscript
        if op.startswith('[[', k):
            continue
        e = closing(op, k)
        after = op[e + 1:].lstrip()
        if not (after[:1] in ('(', '{', '<') and after or after.startswith(('mutable', '->'))):
            continue
        body = op.find('{', e)
        if body >= 0:
            arrow = op.find('->', e, body)
            yield op[k + 1:e], body if arrow < 0 else arrow, closing(op, body)


def copying_lambda(op):
    """A lambda in op whose closure holds copies (anything but `&` captures
    and `this`)."""
    for captures, _, _ in lambdas(op):
        if any(c.strip() and not (c.strip().startswith('&') or c.strip() == 'this')
               for c in split_top(captures)):
            return True
    return False


def without_lambda_bodies(op):
    """op with each lambda's body blanked: what runs inside it is not part
    of the operand, and its trailing return type is no temporary."""
    out = list(op)
    for _, start, end in lambdas(op):
        out[start:end + 1] = ' ' * (end + 1 - start)
    return ''.join(out)


def braced_aggregate(op):
    """A braced temporary that may be an aggregate: `Name{...}`, `Name<T>{...}`
    or designated initialisers; a bare `{...}` argument is left alone (mostly
    constructor arguments here)."""
    if re.search(r'[A-Za-z_]\w*\s*(<[^;(){}]*>)?\s*\{', op):
        for m in re.finditer(r'([A-Za-z_]\w*)\s*(<[^;(){}]*>)?\s*\{', op):
            if m.group(1) not in ('mutable', 'const', 'noexcept', 'return', 'else', 'do', 'try'):
                before = op[:m.start()].rstrip()
                if not before.endswith(')'):
                    return True
    return re.search(r'\{\s*\.[A-Za-z_]\w*\s*=', op) is not None


def building_conditional(op):
    """A `?:` one of whose branches calls or braces something (a temporary
    made on one branch only)."""
    for m in re.finditer(r'\?', op):
        q = m.start()
        depth, k, colon = 0, q + 1, None
        while k < len(op):
            ch = op[k]
            if ch in '([{':
                depth += 1
            elif ch in ')]}':
                if depth == 0:
                    break
                depth -= 1
            elif ch == ':' and depth == 0:
                if op.startswith('::', k) or op[k - 1] == ':':
                    k += 1
                elif colon is None:
                    colon = k
            elif ch in ',;' and depth == 0 and colon is not None:
                break
            elif ch == '?' and depth == 0 and colon is None:
                break  # nested: its own match decides
            k += 1
        if colon is None:
            continue
        if re.search(r'[({]', op[q + 1:colon]) or re.search(r'[({]', op[colon + 1:k]):
            return True
    return False


def double_destroyed(text):
    """(line, shape) for each co_await whose operand builds a temporary that
    g++ 12 destroys twice."""
    clean = strip(text)
    for m in re.finditer(r'\bco_await\b', clean):
        k = m.start()
        while k > 0 and clean[k - 1].isspace():
            k -= 1
        if OPERATOR_BEFORE.search(clean, max(0, k - 8), m.start()):
            continue
        op = clean[m.end():operand_end(clean, m.end())]
        line = clean.count('\n', 0, m.start()) + 1
        if copying_lambda(op):
            yield line, 'a lambda with copied captures'
            continue
        op = without_lambda_bodies(op)
        if braced_aggregate(op):
            yield line, 'a braced aggregate'
        elif building_conditional(op):
            yield line, 'a ?: whose branch builds a temporary'


# The shapes the operand rule must refuse and those it must let through; it
# checks itself on them before every run, so that a rule that stopped seeing
# them fails instead of passing everything.
REFUSED = [
    'co_await f(QString(), scope, [scope] { return scope->ok(); });',
    'co_await f([s = std::string("x")]() mutable { s.clear(); });',
    'co_await f([=] { return v; });',
    'co_await [life]() -> async::Task<> { co_return; }();',
    'const bool up = co_await MyVPN::connectService(\n    s, app::ConnectOptions{.protocol = p});',
    'co_await attempt(Config{encoder, 32000});',
    'co_await a->Write(encode({.stream = 1, .cum = 9}));',
    'co_await show(c, ru ? QStringLiteral("a") : QStringLiteral("b"), o);',
    'co_return co_await call(url + (hidden ? QString("/h") : tail()), scope);',
    'co_await ::tolvan::run(Options{.retry = true});',
]
ALLOWED = [
    'co_await f(QStringLiteral("a"), "b", std::string(40, \'x\'), std::make_shared<int>(1));',
    'co_await waitOn(socket.get(), [&](bool closed) { return closed; }, timeout);',
    'co_await settle(state, [this] { player_.play(); });',
    'co_await send(t, [this]() -> Task<std::optional<Json>> { co_return Json{}; });',
    'co_await std::move(request);',
    'co_await f(pending ? pending : current, v[0], *p);',
    'co_await wait(on ? "direct:on" : "direct:off");',
    'co_await pauseFor(attempt == 1 ? 1000ms : 3000ms);',
    'co_await MyVPN::status({}, true); if (x) { y = Z{1}; }',
    'auto operator co_await() && noexcept { return Awaiter{handle_}; }',
]


def self_test():
    wrong = [f'not refused: {c}' for c in REFUSED if not list(double_destroyed(c))]
    wrong += [f'refused: {c}' for c in ALLOWED if list(double_destroyed(c))]
    for w in wrong:
        print(f'check_co_await_conditions.py self-test: {w}')
    return not wrong


def main():
    if not self_test():
        return 1
    root = sys.argv[1] if len(sys.argv) > 1 else '.'
    dirs = sys.argv[2:] or ['app', 'platform', 'service', 'core', 'testbed', 'tests', 'bench']
    found = doubled = 0
    for d in dirs:
        for base, _, files in os.walk(os.path.join(root, d)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                lines = text.split('\n')
                for line in offending(text):
                    found += 1
                    print(f'{os.path.relpath(path, root)}:{line}: co_await in a condition: '
                          f'{lines[line - 1].strip()}')
                for line, shape in double_destroyed(text):
                    doubled += 1
                    print(f'{os.path.relpath(path, root)}:{line}: co_await operand builds '
                          f'{shape}: {lines[line - 1].strip()}')
    if found:
        print(f'{found} co_await in if/while/switch conditions; await into a named '
              'result first (g++ 12 corrupts the frame otherwise)')
    if doubled:
        print(f'{doubled} co_await operands build temporaries that g++ 12 destroys twice; '
              'name them before the co_await')
    return 1 if found or doubled else 0


if __name__ == '__main__':
    sys.exit(main())
