#!/usr/bin/env python3
"""Rules of the code's shape that no compiler holds, checked by `make test`.

Each rule names what it refuses and where; the script prints every breach
and exits 1 when there is one. Run it by hand from anywhere:

    python3 scripts/check_rules.py

Rules:
  names     Source, script and test file names are English words: the
            Portuguese ones the pages and messages use belong in the texts,
            not in file names (page templates are named after their
            Portuguese addresses and are not checked).
  core      The core (internal/web, internal/httpd) does not include a
            feature's header: features register into the core through the
            module list, never the other way round. (Here and in server
            and links an include written relative to the file, "../x.h",
            counts as the header it reaches.)
  server    A feature does not include web/server.h, the server's class:
            a module sees the core through web/core.h, web/module.h and
            web/request_facts.h, so what it reaches of the server is what
            those headers offer. A file that must hold the Server itself
            is listed below with its reason (live tests reach it through
            internal/testing/web/live_testing.h).
  namespace Each module's code lives in its own namespace
            corvanel::web::<m>, <m> its folder under internal/features: a
            file there that opens `namespace corvanel::web {` or a peer's
            namespace only forward-declares classes in it; any other
            namespace it opens under corvanel::web is the module's own,
            however it is opened (`namespace a::b {` or nested blocks).
            Module-private names of two modules then never meet, and a
            module reaches a peer only through the peer's qualified names.
  silent500 A feature answers 500 only through its error table, whose
            answer is logged with the request id and the route; a feature
            that passes the status 500 itself (a page rendered with it) logs
            the failure in the lines just above; a constant holding 500
            (an enumerator too) anywhere in the module's folder counts as
            500. (The adapter's `internalError` is private, so
            the compiler refuses a call.)
  links     A feature module includes another module's header only when
            its CMake list links that module (`LINKS corvanel_feature_<b>`):
            what a module uses of its peers is declared in one place.
  map       ARCHITECTURE.md stays on two screens (150 lines); a module's
            own facts go in the comment at the top of its header.
  clock     Time and randomness come from the environment (`env::Env`) or
            from the caller: the machine's own clock and random source
            (`env::SystemNow`, `env::SystemRandom`, `env/system.h`) are
            reached only by internal/env and the program's composition in
            cmd/; a wall-clock or random call of the C or C++ library
            (`system_clock::now`, `time(`, `rand(`, `std::random_device`,
            `getrandom`, `clock_gettime`, `gettimeofday`) only where the
            list below says why; the monotonic clock (`steady_clock::now`,
            `clock_gettime(CLOCK_MONOTONIC`) only for deadlines, timeouts,
            timers and durations, in the files listed with their use.
  random    OpenSSL's random source (`RAND_bytes`) only where cryptography
            needs it (keys, nonces, salts, secrets), in the files listed
            with their reason; any other randomness is the environment's.
  files     A feature reaches files through the environment
            (`env::Env::files`): no `::open`, `::unlink`, `::mkdir`,
            `fopen` or file streams in a feature's own sources, so a test
            can replace them and what a module does to the disk is listed in
            one place.
  unity     Two sources that one unity batch may compile together (the
            library sources of a folder, or its test sources) do not define
            file-local functions of one name: in a batch they become one
            overload set, and a call may quietly reach the other file's
            function (a file listed in CORVANEL_UNITY_SKIP, compiled on its
            own, is not checked).
  orders    Order rows have one writer: an `INSERT INTO orders`, `UPDATE
            orders` or `DELETE FROM orders` statement (`INSERT OR REPLACE`
            and `REPLACE INTO` too, the table named with its `main.`
            schema, and a text split over literals that follow one another;
            a statement quoted in a comment writes nothing) appears only in
            internal/sqlitestore/order_rows.cpp, whose named commands every
            other area calls (inside its own transaction).
  announce  A module's change events leave only from its commands, which
            publish them after the unit of work commits: a handler neither
            announces a change itself nor forgets to. A bill's and a
            waitlist's events (`BillChanged`, `WaitlistChanged`) are built
            only in their module's commands file (an
            `events::Later<BillChanged>` job, which never reaches the bus,
            may carry one); in a folder of the table below, a bus event is
            published (a call of `Publish…(` or `Bus().Publish`) only from
            the commands file it names; and no feature file publishes on the
            realtime hub itself (`Hub()->Publish`): the hub hears a change
            through its relay on the bus.
Tests, test helpers (internal/testing) and benchmarks are not checked by
clock, random, orders and announce: they build their own clocks and seed their own
rows.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Portuguese words that have named files before; a file name holding one as
# a word (split at "_", "-", "." and case changes) is refused.
PORTUGUESE = {
    "fila", "pedido", "pedidos", "web", "cardapio", "mesa", "mesas", "conta", "contas", "caixa", "garcom",
    "cozinha", "entrega", "entregas", "entregador", "relatorio", "relatorios", "cliente", "clientes",
    "pesquisa", "chamado", "chamados", "comanda", "cupom", "gorjeta", "pagamento", "pagamentos", "impressora",
    "impressoras", "cadastro", "senha", "usuario", "usuarios", "estabelecimento", "painel", "retirada",
}
# "web" is English too: only the Portuguese pairs count for it.
PORTUGUESE_ONLY_AFTER = {"web": {"pedido", "pedidos", "entrega", "entregas"}}

SOURCE_DIRS = ["internal", "cmd", "bench", "fuzz", "scripts", "apps/corvanel/web/src", "apps/corvanel/web/e2e"]
SOURCE_EXT = {".cpp", ".h", ".ts", ".vue", ".mjs", ".js", ".py", ".sh"}
CORE_DIRS = ["internal/web", "internal/httpd"]


def files_under(rel_dirs, exts):
    for rel in rel_dirs:
        top = os.path.join(ROOT, rel)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "dist", "build")]
            for f in filenames:
                if os.path.splitext(f)[1] in exts:
                    yield os.path.relpath(os.path.join(dirpath, f), ROOT)


def words_of(name):
    stem = name.split(".")[0]
    spaced = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", stem)
    return [w.lower() for w in re.split(r"[ _\-]+", spaced) if w]


def check_names():
    breaches = []
    for path in files_under(SOURCE_DIRS, SOURCE_EXT):
        words = words_of(os.path.basename(path))
        for i, w in enumerate(words):
            if w not in PORTUGUESE:
                continue
            if w in PORTUGUESE_ONLY_AFTER and (i == 0 or words[i - 1] not in PORTUGUESE_ONLY_AFTER[w]):
                continue
            breaches.append(f"{path}: file name holds the Portuguese word \"{w}\"")
            break
    return breaches


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def included(path, line):
    """The header a line of `path` includes, as a path under internal/ (a
    relative include such as "../calls/calls.h" resolved from the file's own
    folder), or None."""
    m = INCLUDE.match(line)
    if not m:
        return None
    target = m.group(1)
    if target.startswith("."):
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
        return resolved[len("internal/"):] if resolved.startswith("internal/") else resolved
    return target


def check_core():
    breaches = []
    for path in files_under(CORE_DIRS, {".cpp", ".h"}):
        if path.endswith("_test.cpp") or "/testing" in path:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                target = included(path, line)
                if target and target.startswith("features/"):
                    breaches.append(f"{path}:{n}: the core includes a feature's header")
    return breaches


# Feature files that may include web/server.h, with the reason.
SERVER_INCLUDE_ALLOWED = {
    "internal/features/modules.cpp": "builds the module list for a web::Server",
}


def check_server():
    breaches = []
    for path in files_under(["internal/features"], {".cpp", ".h"}):
        if path in SERVER_INCLUDE_ALLOWED:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if included(path, line) == "web/server.h":
                    breaches.append(f"{path}:{n}: a feature includes web/server.h; include web/core.h, "
                                    f"web/module.h or web/request_facts.h")
    return breaches


FORWARD_ONLY = re.compile(r"^(?:\s*(?:class|struct)\s+\w+\s*;|[\s{};])*$")
NAMESPACE_OPEN = re.compile(r"(?<![\w:])namespace\s+([\w:]*)\s*\{")


RAW_PREFIXES = ("R", "LR", "uR", "UR", "u8R")
CHAR_PREFIXES = ("", "L", "u", "U", "u8")


def scan_cpp(text, keep_strings):
    """A C++ text read once from left to right, so that a `/*` or `//` inside
    a text and a quote inside a comment are what they are: comments become
    spaces (their line breaks kept), and string and character literals (raw
    ones too) are kept as written or, unless `keep_strings`, emptied to `""`
    and `''` (a raw one keeps its line breaks). A quote after a digit is a
    digit separator (`1'000`)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            word = re.search(r"\w*$", text[max(0, i - 64):i]).group(0)
            if c == "'" and word not in CHAR_PREFIXES:
                out.append(c)  # a digit separator
                i += 1
                continue
            raw = c == '"' and word in RAW_PREFIXES and re.match(r'"([^()\\\s]{0,16})\(', text[i:])
            if raw:
                close = ")" + raw.group(1) + '"'
                end = text.find(close, i + raw.end())
                end = n if end < 0 else end + len(close)
            else:
                end = i + 1
                while end < n and text[end] not in (c, "\n"):
                    end += 2 if text[end] == "\\" else 1
                end = min(end + 1, n) if end < n and text[end] == c else min(end, n)
            literal = text[i:end]
            if keep_strings:
                out.append(literal)
            else:
                out.append(c * 2 + "\n" * literal.count("\n") if raw else c * 2)
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def code_lines(text):
    """The lines of a C++ text with comments, character and string literals
    (raw ones too) emptied, so that braces and names left are code."""
    return scan_cpp(text, keep_strings=False).split("\n")


def without_comments(text):
    """A C++ text with its comments blanked, its literals as written."""
    return scan_cpp(text, keep_strings=True)


def namespace_pieces(text):
    """Each piece of code of a C++ text with the namespace it is in: (line,
    namespace, code), the namespace "" outside any, an anonymous one adding
    nothing, whether opened as `namespace a::b {` or nested `namespace a {
    namespace b {`, on lines of their own or not."""
    stack = []  # (brace depth at the opening, names it added)
    depth = 0
    for n, code in enumerate(code_lines(text), 1):
        start = 0
        pos = 0
        while pos <= len(code):
            m = NAMESPACE_OPEN.search(code, pos)
            end = m.start() if m else len(code)
            names = "::".join(x for _, added in stack for x in added)
            piece = code[start:end]
            for ch in piece:
                if ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                    if stack and stack[-1][0] == depth:
                        stack.pop()
            yield n, names, piece
            if not m:
                break
            stack.append((depth, [x for x in m.group(1).split("::") if x]))
            depth += 1
            start = pos = m.end()


def check_namespace():
    breaches = []
    for path in files_under(["internal/features"], {".cpp", ".h"}):
        parts = path.split("/")
        if len(parts) < 4:
            continue  # the module list and the features' own files
        module = parts[2]
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        reported = set()
        for n, names, code in namespace_pieces(text):
            if names != "corvanel::web" and not names.startswith("corvanel::web::"):
                continue
            inner = names.split("::")[2] if names != "corvanel::web" else ""
            if inner in (module, "testing") or names in reported or FORWARD_ONLY.match(code):
                continue
            reported.add(names)
            if inner == "":
                breaches.append(f"{path}:{n}: module code in namespace corvanel::web; "
                                f"open namespace corvanel::web::{module}")
            else:
                breaches.append(f"{path}:{n}: opens namespace {names}, not the module's "
                                f"corvanel::web::{module}")
    return breaches


STATUS_500 = re.compile(r"[(,]\s*500\s*[,)]")
LOGGED = re.compile(r"logAt\(|\blog\w*\(|\.Error\(|Logged\(")
# A constant that holds 500 (`constexpr int kFailed = 500;`, `const int
# kFailed{500};`, `#define FAILED 500`, an enumerator on a line of its own or
# inside `{ ... }`: `enum class Status { Failed = 500 };`).
HOLDS_500 = re.compile(r"\b(?:constexpr|const)\b[^;=({]*?\b(\w+)\s*(?:=\s*|\{\s*)500\s*[;,}]"
                       r"|#\s*define\s+(\w+)\s+\(?500\b|^\s*(\w+)\s*=\s*500\s*,?\s*$"
                       r"|[{,]\s*(\w+)\s*=\s*500\s*[,}]")


def module_folder(path):
    """The module folder of a feature file (internal/features/<area>), or
    internal/features itself for the features' own files."""
    parts = path.split("/")
    return "/".join(parts[:3]) if len(parts) >= 4 else "/".join(parts[:2])


def check_silent_500():
    breaches = []
    sources = {}  # path -> lines
    for path in files_under(["internal/features"], {".cpp", ".h"}):
        if test_only(path):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            sources[path] = f.read().split("\n")
    # A name holding 500 anywhere in a module (its header's constant used in
    # its sources) counts as 500 in every file of the module.
    held_in = {}  # module folder -> names
    for path, lines in sources.items():
        held_in.setdefault(module_folder(path), set()).update(
            name for line in lines for m in HOLDS_500.finditer(line.split("//")[0]) for name in m.groups() if name)
    for path, lines in sources.items():
        held = held_in[module_folder(path)]
        # A status passed by a name holding 500 counts as 500 (a member read
        # through its object or a qualified name too: `e.status`, `Status::Failed`).
        status = re.compile(r"[(,]\s*(?:500|(?:\w+(?:\.|->|::))*(?:%s))\s*[,)]" % "|".join(map(re.escape, sorted(held)))
                            if held else STATUS_500.pattern)
        for n, line in enumerate(lines):
            code = line.split("//")[0]
            answers = status.search(code) and re.search(r"\bw\b", code)  # beside the response writer
            if answers and not any(LOGGED.search(l) for l in lines[max(0, n - 8):n]):
                breaches.append(f"{path}:{n + 1}: answers 500 with no log line above it")
    return breaches


FEATURES = "internal/features"
FEATURE_CALL = re.compile(r"corvanel_feature\(\s*(\w+)(.*?)\)", re.S)
INCLUDE_PEER = re.compile(r'^features/(\w+)/')


def check_links():
    """Feature includes against each folder's declared LINKS (tests link every module and are not checked)."""
    libs_of = {}  # folder -> the feature libraries it builds
    links_of = {}  # folder -> the feature libraries its libraries link
    for folder in sorted(os.listdir(os.path.join(ROOT, FEATURES))):
        cmake = os.path.join(ROOT, FEATURES, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        for name, body in FEATURE_CALL.findall(text):
            libs_of.setdefault(folder, set()).add(name)
            declared = body.split("LINKS", 1)[1] if "LINKS" in body else ""
            links_of.setdefault(folder, set()).update(re.findall(r"corvanel_feature_(\w+)", declared))
    breaches = []
    for folder in sorted(libs_of):
        for path in files_under([f"{FEATURES}/{folder}"], {".cpp", ".h"}):
            if path.endswith("_test.cpp") or "testing" in os.path.basename(path):
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE_PEER.match(included(path, line) or "")
                    if not m or m.group(1) == folder or m.group(1) not in libs_of:
                        continue
                    if not libs_of[m.group(1)] & links_of.get(folder, set()):
                        breaches.append(f"{path}:{n}: includes features/{m.group(1)} but the module's CMake list "
                                        f"does not link corvanel_feature_{sorted(libs_of[m.group(1)])[0]}")
    return breaches


MAP = "ARCHITECTURE.md"
MAP_LINES = 150


def check_map():
    with open(os.path.join(ROOT, MAP), encoding="utf-8") as f:
        lines = f.read().count("\n")
    if lines > MAP_LINES:
        return [f"{MAP}: {lines} lines, more than {MAP_LINES}: move a module's own facts into its header"]
    return []


# The machine's clock and random source, by name: internal/env and cmd/ only.
SYSTEM_CLOCK = re.compile(r'\bSystemNow\b|\bSystemRandom\b|\bSystemClock\b|#\s*include\s*"env/system\.h"')
SYSTEM_CLOCK_HOMES = ("internal/env/", "cmd/")

# Wall-clock and random calls of the C and C++ libraries.
WALL_OR_RANDOM = re.compile(
    r"\bsystem_clock::now\b|(?<![\w.>])(?:std::|::)?time\s*\(|(?<![\w.>])(?:std::|::)?s?rand\s*\("
    r"|\brandom_device\b|\bgetrandom\s*\(|\bmt19937"
    r"|\bclock_gettime\s*\((?!\s*CLOCK_(?:MONOTONIC|BOOTTIME))|\bgettimeofday\s*\(|\btimespec_get\s*\("
    r"|\bftime\s*\(|\butc_clock::now\b|\bfile_clock::now\b|\btai_clock::now\b|\bgps_clock::now\b")
WALL_OR_RANDOM_ALLOWED = {
    "internal/env/system.cpp": "the machine's clock and random source themselves",
    "internal/httpd/conn_writer.cpp": "the Date header of every answer, HTTP's own clock",
    "internal/logging/logging.cpp": "the time stamp of a log record: the machine's time, whatever clock a module reads",
    "internal/sched/scheduler.cpp": "the periodic loops' wall clock, the one their threads sleep on (tests give "
                                    "a loop a clock and a sleep of their own; the maintenance loop keeps it so "
                                    "that a test's stepped clock never fires the running loop's jobs)",
    "internal/networkaddress/networkaddress.cpp": "the lifetime of the cached LAN address, a process-wide cache "
                                                  "(tests give the resolver their clock)",
    "internal/db/migrate.cpp": "the applied_at stamp of a schema migration, bookkeeping of the database itself",
    "internal/platform/exclusive_file.cpp": "the random part of a temporary file's name, below the environment",
    "internal/webhooks/worker.cpp": "the spread of the retry delays (jitter), neither a secret nor business time",
}

# The monotonic clock: deadlines, timeouts, timers and durations, never the
# time a record or a rule reads.
MONOTONIC = re.compile(r"\b(?:steady_clock|high_resolution_clock|httpd::Clock)::now\b"
                       r"|\bclock_gettime\s*\(\s*CLOCK_(?:MONOTONIC|BOOTTIME)")
MONOTONIC_ALLOWED = {
    "internal/httpd/": "the transport's read, write and idle timeouts and its worker queue",
    "internal/httpclient/": "the outgoing clients' connection deadlines",
    "internal/mail/smtp.cpp": "the deadline of one mail's delivery",
    "internal/ifood/client.cpp": "deadlines of marketplace API calls and their durations in the logs",
    "internal/remote/": "the heartbeat's fixed rate and the remote client's request deadlines",
    "internal/push/client.cpp": "the deadline of one push request",
    "internal/webhooks/client.cpp": "the deadline and the duration of one webhook delivery",
    "internal/web/streams.cpp": "event streams' keep-alive timers",
    "internal/features/reports/": "the write deadline of a large export",
    "internal/platform/": "deadlines of the Linux layers: printer sockets, wireless scans, programs run",
    "internal/db/db.cpp": "a query's read deadline, checked by SQLite's progress handler",
    "internal/medialock/medialock.cpp": "the bounded wait for the media lock",
    "internal/backup/files.cpp": "the deadline of a backup's file copy",
    "internal/receiver/receiver.cpp": "the bounded wait for the receiver's folder lock",
    "internal/push/sender.cpp": "the bound of one push request",
    "internal/webhooks/worker.cpp": "the worker's wake-up timer between passes",
    "internal/sqlitestore/ifood_couriers.cpp": "the deadline of a batch of courier records",
    "internal/sqlitestore/menu_views.cpp": "the deadline of a batch of menu-view counts",
    "internal/web/limiter.cpp": "request-rate windows (tests replace the limiter's `now`)",
    "internal/web/hooks.cpp": "the duration of an event hook, written in its log line",
    "internal/web/middleware.cpp": "the duration of a request, written in its log line",
    "internal/web/core_routes.cpp": "the health probe's database deadline",
    "internal/features/floor/floor.cpp": "the read deadline of a floor resync",
    "internal/features/weborders/weborders_commands.cpp": "the read deadline of a web order's follow page",
    "internal/features/privacy/menu_views.cpp": "the deadline of the menu-view count",
    "internal/features/integrations/webhook_feeds.cpp": "read deadlines and the debounce window of the waitlist feed",
    "internal/features/integrations/integrations.cpp": "how long a request waits for the webhook worker",
    "internal/features/ifood/": "deadlines and budgets of calls to the marketplace API",
    "internal/features/push/notifications.cpp": "the deadline of a push request",
    "internal/features/printing/": "deadlines of printer connections and lookups",
    "internal/features/invitations/invitations.cpp": "the deadline of an invitation's mail",
}

# OpenSSL's random source, only for cryptography.
RAND_BYTES = re.compile(r"\bRAND_(?:priv_)?bytes\s*\(")
RAND_BYTES_ALLOWED = {
    "internal/platform/key_wrapper.cpp": "the machine key and the AES-GCM nonces that wrap local keys",
    "internal/auth/auth.cpp": "session tokens and the bcrypt salts of passwords",
    "internal/auth/totp.cpp": "TOTP secrets, the nonces sealing them, recovery codes and their bcrypt salts",
    "internal/token/token.cpp": "public tokens, each the only key to what it opens (a table's page, a place in "
                                "the waitlist, a web order)",
    "internal/backup/envelope.cpp": "the salt and the nonces of the backup envelope",
    "internal/features/survey/survey.cpp": "the key that signs the survey form",
    "internal/features/integrations/webhooks_module.cpp": "webhook signing secrets (HMAC keys)",
    "internal/push/p256.cpp": "the salt and ephemeral key of web push encryption",
    "internal/sqlitestore/ifood_oauth.cpp": "the key and nonces sealing the stored marketplace tokens",
    "internal/webhooks/cipher.cpp": "the key and nonces of the cipher sealing webhook secrets",
}


def test_only(path):
    base = os.path.basename(path)
    return (re.search(r"_test(_\w+)?\.(cpp|h)$", base) is not None or base.startswith("test_")
            or base in ("testing.h", "testing.cpp") or base.endswith("_testing.h")
            or path.startswith("internal/testing/"))


def checked_sources():
    for path in files_under(["internal", "cmd"], {".cpp", ".h"}):
        if test_only(path):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines = f.read().split("\n")
        yield path, [line.split("//")[0] for line in lines]


def allowed(path, table):
    return any(path == key or (key.endswith("/") and path.startswith(key)) for key in table)


# A file's own names for the library's clocks (`using SteadyClock =
# std::chrono::steady_clock;`), whose `now` counts as the clock's.
CLOCK_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*std::chrono::(system_clock|steady_clock|high_resolution_clock)\s*;")


def check_clock():
    breaches = []
    for path, lines in checked_sources():
        aliases = {m.group(1): m.group(2) for m in (CLOCK_ALIAS.search(code) for code in lines) if m}
        wall = [a for a, c in aliases.items() if c == "system_clock"]
        steady = [a for a, c in aliases.items() if c != "system_clock"]
        wall_alias = re.compile(r"\b(?:%s)::now\b" % "|".join(wall)) if wall else None
        steady_alias = re.compile(r"\b(?:%s)::now\b" % "|".join(steady)) if steady else None
        for n, code in enumerate(lines, 1):
            m = SYSTEM_CLOCK.search(code)
            if m and not path.startswith(SYSTEM_CLOCK_HOMES):
                breaches.append(f"{path}:{n}: reaches the machine's clock or random source (\"{m.group(0)}\"); "
                                "take `now`/`random` from the environment (`env::Env`) or from the caller")
            if path.startswith("cmd/"):
                continue
            m = WALL_OR_RANDOM.search(code) or (wall_alias and wall_alias.search(code))
            if m and not allowed(path, WALL_OR_RANDOM_ALLOWED):
                breaches.append(f"{path}:{n}: calls the library's wall clock or random source (\"{m.group(0)}\"); "
                                "take `now`/`random` from the environment (`env::Env`) or from the caller")
            m = MONOTONIC.search(code) or (steady_alias and steady_alias.search(code))
            if m and not allowed(path, MONOTONIC_ALLOWED):
                breaches.append(f"{path}:{n}: reads the monotonic clock (\"{m.group(0)}\") in a file not listed "
                                "for deadlines, timeouts or durations; business time is the environment's `now`")
    return breaches


def check_random():
    breaches = []
    for path, lines in checked_sources():
        for n, code in enumerate(lines, 1):
            if RAND_BYTES.search(code) and not allowed(path, RAND_BYTES_ALLOWED):
                breaches.append(f"{path}:{n}: calls OpenSSL's RAND_bytes outside cryptography; "
                                "take random bytes from the environment (`env::Env::random`)")
    return breaches


# A function declared at the start of a line inside an anonymous namespace or
# with `static`: its name.
LOCAL_FUNCTION = re.compile(r"^(?:(?:static|inline|constexpr|template\s*<[^>]*>)\s+)*"
                            r"(?!(?:return|else|case|using|namespace|struct|class|enum|typedef)\b)"
                            r"[\w:<>,\*&]+(?:\s+[\w:<>,\*&]+)*?[\s\*&]+(\w+)\s*\(")


def local_functions(path):
    """The file-local functions of a C++ source: name -> first line."""
    names = {}
    anon = []  # brace depths at which an anonymous namespace opened
    depth = 0
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            s = line.rstrip()
            if re.match(r"^namespace\s*\{", s):
                anon.append(depth)
            elif (anon and depth == anon[-1] + 1) or s.startswith("static "):
                if s and not s[0].isspace() and s[0] not in "}#/":
                    m = LOCAL_FUNCTION.match(re.sub(r"^(\[\[[^\]]*\]\]\s*)+", "", s))
                    if m and m.group(1) not in ("operator", "main"):
                        names.setdefault(m.group(1), n)
            code = re.sub(r"'(\\.|[^'\\])'", "''", s)
            code = re.sub(r'"(\\.|[^"\\])*"', '""', code).split("//")[0]
            for ch in code:
                if ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                    if anon and depth == anon[-1]:
                        anon.pop()
    return names


def unity_skipped():
    with open(os.path.join(ROOT, "cmake", "build_speed.cmake"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"set\(CORVANEL_UNITY_SKIP(.*?)\)", text, re.S)
    return set(block.group(1).split()) if block else set()


def check_unity():
    skipped = unity_skipped()
    groups = {}  # (folder, tests?) -> sources
    for path in files_under(["internal", "cmd"], {".cpp"}):
        if path in skipped:
            continue
        groups.setdefault((os.path.dirname(path), path.endswith("_test.cpp")), []).append(path)
    breaches = []
    for (_, _), paths in sorted(groups.items()):
        seen = {}
        for path in sorted(paths):
            for name, n in local_functions(path).items():
                if name in seen:
                    breaches.append(f"{path}:{n}: file-local function `{name}` shares its name with {seen[name]}; "
                                    "in a unity batch the two become one overload set: give one a name of its own")
                else:
                    seen[name] = f"{path}:{n}"
    return breaches


FILE_CALL = re.compile(r"(?<![\w:])::(?:open|openat|unlink|unlinkat|mkdir|rename|creat)\s*\(|\bfopen\s*\(|"
                       r"std::(?:i|o)?fstream\b|std::filesystem::(?:remove|create_director|rename|copy)\w*\s*\(")


def check_files():
    breaches = []
    for path in files_under(["internal/features"], {".cpp", ".h"}):
        if test_only(path):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if FILE_CALL.search(line.split("//")[0]):
                    breaches.append(f"{path}:{n}: a feature's file operation outside the environment; "
                                    "use `env::Env::files`")
    return breaches


# A statement that writes the orders table (not order_items or any other
# table whose name starts with it).
ORDERS_WRITE = re.compile(r"\b(?:(?:INSERT|REPLACE)(?:\s+OR\s+\w+)?\s+INTO|UPDATE(?:\s+OR\s+\w+)?|DELETE\s+FROM)"
                          r"\s+(?:[\"`\[]?main[\"`\]]?\s*\.\s*)?[\"`\[]?orders\b", re.I)
ORDERS_WRITER = "internal/sqlitestore/order_rows.cpp"
# A C++ string literal, plain or raw.
STRING_LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"', re.S)


def unescape(literal):
    """A plain literal's text as the program sees it (`\\"` a quote, `\\n`
    a line break), enough for SQL to read as written."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), literal)


def sql_texts(text):
    """The SQL texts of a C++ source as the program sees them: string
    literals that follow one another (written apart, on several lines or
    joined by `+`, the first one maybe in `std::string(…)`) read as one
    text. Yields (line, text)."""
    line, joined, end = 0, None, 0
    for m in STRING_LITERAL.finditer(text):
        between = text[end:m.start()]
        value = m.group(2) if m.group(2) is not None else unescape(m.group(3))
        if joined is not None and re.fullmatch(r"\s*\)?\s*\+?\s*", between):
            joined += value
        else:
            if joined is not None:
                yield line, joined
            line, joined = text.count("\n", 0, m.start()) + 1, value
        end = m.end()
    if joined is not None:
        yield line, joined


def check_orders():
    breaches = []
    for path, _ in checked_sources():
        if path == ORDERS_WRITER:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = without_comments(f.read())  # a quoted statement in a comment writes nothing
        found = set()
        for n, sql in sql_texts(text):
            m = ORDERS_WRITE.search(sql)
            if m:
                found.add(n)
                breaches.append(f"{path}:{n}: writes the orders table (\"{m.group(0)}\"); "
                                f"call a command of {ORDERS_WRITER[:-4]}.h instead")
        for n, code in enumerate(text.split("\n"), 1):
            m = ORDERS_WRITE.search(code)
            if m and n not in found:
                breaches.append(f"{path}:{n}: writes the orders table (\"{m.group(0)}\"); "
                                f"call a command of {ORDERS_WRITER[:-4]}.h instead")
    return breaches


# The change events a module publishes only from its commands, by the file
# that builds them.
ANNOUNCED_EVENTS = {
    "BillChanged": "internal/features/bills/bills_commands.cpp",
    "WaitlistChanged": "internal/features/waitlist/waitlist_commands.cpp",
}
ANNOUNCE_BUILD = re.compile(r"(?<!struct )\b(" + "|".join(ANNOUNCED_EVENTS) + r")\s*\{")

# Every feature module announces only from its commands: a file named
# <something>_commands.cpp in its folder, or the commands file listed here
# for the modules whose commands live in another file.
FEATURES_ROOT = "internal/features/"
ANNOUNCING_MODULES = {
    "internal/features/floor/": "internal/features/floor/floor.cpp",
}
# A call that publishes an event: the bus's Publish, the order service's
# Publish, PublishCreated and Changed.
PUBLISH_CALL = re.compile(r"\b(?:Publish\w*|Changed)\s*[<(]")


# The realtime hub's own Publish, called on the hub (`Hub()->Publish`, a
# `hub` member or a name bound to the hub, `&realtime::Hub::Publish`),
# however the call is laid out over lines.
HUB_PUBLISH = re.compile(r"(?:\b[Hh]ub\w*\s*(?:\(\s*\))?\s*(?:->|\.)|\bHub\s*::)\s*Publish\b")
HUB_NAME = re.compile(r"\brealtime::Hub\s*[*&]+\s*(\w+)|\bauto\s*[*&]*\s*(\w+)\s*=\s*[^;]*?\bHub\s*\(\s*\)\s*;")


def hub_publishes(lines):
    """The lines of a source (comments and texts emptied) that publish on the
    realtime hub itself."""
    text = "\n".join(lines)
    names = {n for m in HUB_NAME.finditer(text) for n in m.groups() if n}
    calls = [HUB_PUBLISH] + ([re.compile(r"\b(?:%s)\s*(?:->|\.)\s*Publish\b" % "|".join(sorted(names)))]
                             if names else [])
    return sorted({text.count("\n", 0, m.start()) + 1 for call in calls for m in call.finditer(text)})


def check_announce():
    breaches = []
    for path, _ in checked_sources():
        # No feature publishes on the hub: its events come from the relays
        # (relayToHub, orders::Connect, calls::Connect) subscribed to the bus.
        if not path.startswith(FEATURES_ROOT):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            code = code_lines(f.read())
        for n in hub_publishes(code):
            breaches.append(f"{path}:{n}: publishes on the realtime hub; publish the change on the bus from "
                            f"the module's commands and let its relay (relayToHub) reach the hub")
    for path, lines in checked_sources():
        for n, code in enumerate(lines, 1):
            for m in ANNOUNCE_BUILD.finditer(code):
                owner = ANNOUNCED_EVENTS[m.group(1)]
                if path == owner or "events::Later<" + m.group(1) + ">" in code:
                    continue
                breaches.append(f"{path}:{n}: builds {m.group(1)} outside {owner}; "
                                f"change through that module's commands, which announce after the commit")
        if not path.startswith(FEATURES_ROOT) or "/" not in path[len(FEATURES_ROOT):]:
            continue
        folder = path[:path.index("/", len(FEATURES_ROOT)) + 1]
        if path == ANNOUNCING_MODULES.get(folder) or path.endswith("_commands.cpp"):
            continue
        where = ANNOUNCING_MODULES.get(folder, folder + "<module>_commands.cpp")
        for n, code in enumerate(lines, 1):
            if PUBLISH_CALL.search(code):
                breaches.append(f"{path}:{n}: publishes an event outside the module's commands; "
                                f"change it through a command of {where}")
    return breaches


RULES = {
    "names": check_names,
    "core": check_core,
    "server": check_server,
    "namespace": check_namespace,
    "silent500": check_silent_500,
    "links": check_links,
    "map": check_map,
    "clock": check_clock,
    "random": check_random,
    "files": check_files,
    "unity": check_unity,
    "orders": check_orders,
    "announce": check_announce,
}


def main():
    failed = False
    for name, rule in RULES.items():
        breaches = rule()
        for b in breaches:
            print(f"[{name}] {b}")
        failed = failed or bool(breaches)
    if failed:
        return 1
    print(f"check_rules: {len(RULES)} rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
