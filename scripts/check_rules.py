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
            module list, never the other way round.
  silent500 A feature answers 500 only through its error table, whose
            answer is logged with the request id and the route; a feature
            that passes the status 500 itself (a page rendered with it) logs
            the failure in the lines just above. (The adapter's
            `internalError` is private, so the compiler refuses a call.)
  links     A feature module includes another module's header only when
            its CMake list links that module (`LINKS corvanel_feature_<b>`):
            what a module uses of its peers is declared in one place.
  map       ARCHITECTURE.md stays on two screens (150 lines); a module's
            own facts go in the comment at the top of its header.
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


INCLUDE_FEATURE = re.compile(r'^\s*#\s*include\s*"features/')


def check_core():
    breaches = []
    for path in files_under(CORE_DIRS, {".cpp", ".h"}):
        if path.endswith("_test.cpp") or "/testing" in path:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if INCLUDE_FEATURE.match(line):
                    breaches.append(f"{path}:{n}: the core includes a feature's header")
    return breaches


STATUS_500 = re.compile(r"[(,]\s*500\s*[,)]")
LOGGED = re.compile(r"logAt\(|\blog\w*\(|\.Error\(|Logged\(")


def check_silent_500():
    breaches = []
    for path in files_under(["internal/features"], {".cpp"}):
        if path.endswith("_test.cpp"):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines = f.read().split("\n")
        for n, line in enumerate(lines):
            code = line.split("//")[0]
            answers = STATUS_500.search(code) and re.search(r"\bw\b", code)  # beside the response writer
            if answers and not any(LOGGED.search(l) for l in lines[max(0, n - 8):n]):
                breaches.append(f"{path}:{n + 1}: answers 500 with no log line above it")
    return breaches


FEATURES = "internal/features"
FEATURE_CALL = re.compile(r"corvanel_feature\(\s*(\w+)(.*?)\)", re.S)
INCLUDE_PEER = re.compile(r'^\s*#\s*include\s*"features/(\w+)/')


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
                    m = INCLUDE_PEER.match(line)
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


RULES = {"names": check_names, "core": check_core, "silent500": check_silent_500, "links": check_links,
         "map": check_map}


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
