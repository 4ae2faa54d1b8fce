#!/usr/bin/env python3
"""The self-test of scripts/check_rules.py, run by ctest beside `rules`.

It copies the part of the tree the rules read into a temporary folder, sees
every rule hold there, then plants each breach below (one at a time, taken
away again before the next) and sees the rule meant to catch it refuse it:
the plain ways around a rule that once went through (a 500 held in a
constant, in the module's header or an enumerator, `INSERT OR REPLACE INTO
orders`, `"main"."orders"`, an SQL text split over literals, a relative
include of a peer module, `clock_gettime`, a nested namespace, a hub publish
from a handler file or hidden behind a text holding `/*`) stay caught.

    python3 scripts/check_rules_test.py
"""
import importlib.util
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
COPIED = ["internal", "cmd", "bench", "fuzz", "scripts", "cmake", "apps/corvanel/web/src", "apps/corvanel/web/e2e",
          "ARCHITECTURE.md"]

# A handler file of a module (bills) and the includes a feature may use.
HANDLER = "internal/features/bills/planted_handler.cpp"
HEAD = '#include "web/core.h"\n#include "web/module.h"\n\nnamespace corvanel::web::bills {\n'
TAIL = "\n}  // namespace corvanel::web::bills\n"

# (name, rule, file, text[, beside]): each text breaks `rule` once, `beside`
# the (file, text) pairs written with it (a header the file reads). A file
# named with a leading "+" is an existing one, the text added at its end.
PLANTED = [
    ("a 500 held in a constant", "silent500", HANDLER,
     HEAD + "constexpr int kFailedStatus = 500;\n\n"
            "void planted(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {\n"
            "  c.core.render(w, r, kFailedStatus, \"error\", \"Erro interno\", {});\n}\n" + TAIL),
    ("a 500 held in a constant of the module's header", "silent500", HANDLER,
     HEAD + "void planted(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {\n"
            "  c.core.render(w, r, kPlantedFailed, \"error\", \"Erro interno\", {});\n}\n" + TAIL,
     [("internal/features/bills/planted_status.h",
       "#pragma once\n\nnamespace corvanel::web::bills {\ninline constexpr int kPlantedFailed = 500;\n}\n")]),
    ("a 500 held in a one-line enumerator", "silent500", HANDLER,
     HEAD + "enum class PlantedStatus { Failed = 500 };\n\n"
            "void planted(httpd::ResponseWriter& w) {\n"
            "  httpd::Error(w, \"x\", static_cast<int>(PlantedStatus::Failed));\n}\n" + TAIL),
    ("a 500 held in a #define", "silent500", HANDLER,
     HEAD + "#define FAILED_STATUS 500\n\n"
            "void planted(httpd::ResponseWriter& w) { httpd::Error(w, \"x\", FAILED_STATUS); }\n" + TAIL),
    ("INSERT OR REPLACE INTO orders", "orders", "internal/sqlitestore/planted.cpp",
     'const char* kPlanted = "INSERT OR REPLACE INTO orders(id) VALUES(?)";\n'),
    ("REPLACE INTO orders", "orders", "internal/sqlitestore/planted.cpp",
     'const char* kPlanted = "REPLACE INTO orders(id) VALUES(?)";\n'),
    ("an SQL text split over literals", "orders", "internal/sqlitestore/planted.cpp",
     'const char* kPlanted = "UPDATE "\n    "orders SET status = ? WHERE id = ?";\n'),
    ("an SQL text joined by +", "orders", "internal/sqlitestore/planted.cpp",
     'std::string planted() { return std::string("DELETE FROM ") + "orders WHERE id = ?"; }\n'),
    ("an orders write through the quoted main schema", "orders", "internal/sqlitestore/planted.cpp",
     'const char* kPlanted = "UPDATE \\"main\\".\\"orders\\" SET status = ? WHERE id = ?";\n'),
    ("a relative include of a peer module", "links", HANDLER,
     '#include "../weborders/weborders.h"\n' + HEAD + TAIL),
    ("a relative include of the server", "server", HANDLER, '#include "../../web/server.h"\n' + HEAD + TAIL),
    ("a relative include of a feature in the core", "core", "internal/web/planted.cpp",
     '#include "../features/bills/bills_web.h"\n'),
    ("clock_gettime", "clock", HANDLER,
     HEAD + "long planted() {\n  timespec t{};\n  clock_gettime(CLOCK_REALTIME, &t);\n  return t.tv_sec;\n}\n" + TAIL),
    ("clock_gettime of the monotonic clock", "clock", HANDLER,
     HEAD + "long planted() {\n  timespec t{};\n  clock_gettime(CLOCK_MONOTONIC, &t);\n  return t.tv_sec;\n}\n" + TAIL),
    ("gettimeofday", "clock", HANDLER,
     HEAD + "long planted() {\n  timeval t{};\n  gettimeofday(&t, nullptr);\n  return t.tv_sec;\n}\n" + TAIL),
    ("a nested namespace of a peer", "namespace", HANDLER,
     "namespace corvanel {\nnamespace web {\nnamespace calls {\n\nint planted() { return 1; }\n\n}\n}\n}\n"),
    ("a nested core namespace", "namespace", HANDLER,
     "namespace corvanel {\nnamespace web {\n\nint planted() { return 1; }\n\n}  // namespace web\n}\n"),
    ("a one-line core namespace", "namespace", HANDLER, "namespace corvanel::web { int planted() { return 1; } }\n"),
    ("a hub publish from a handler file", "announce", HANDLER,
     HEAD + "void planted(const billsContext& c) {\n"
            "  c.core.Hub()->Publish(1, realtime::Event{.Kind = \"bill\"});\n}\n" + TAIL),
    ("a hub publish over two lines", "announce", HANDLER,
     HEAD + "void planted(const billsContext& c) {\n  c.core.Hub()\n"
            "      ->Publish(1, realtime::Event{.Kind = \"bill\"});\n}\n" + TAIL),
    ("a hub publish through a name", "announce", HANDLER,
     HEAD + "void planted(const billsContext& c) {\n  realtime::Hub* target = c.core.Hub();\n"
            "  target->Publish(1, realtime::Event{.Kind = \"bill\"});\n}\n" + TAIL),
    ("a hub publish after a text holding a comment's opening", "announce",
     "internal/features/bills/planted_commands.cpp",
     HEAD + "const char* kPlantedPaths = \"/admin/*\";\n\n"
            "void planted(web::Core& core) { core.Hub()->Publish(1, {}); }\n\n"
            "/* The paths above are the admin pages. */\n" + TAIL),
    ("a hub publish from a commands file", "announce", "internal/features/bills/planted_commands.cpp",
     HEAD + "void planted(web::Core& core) { core.Hub()->Publish(1, {}); }\n" + TAIL),
    ("a hub publish from floor.cpp, handlers and commands in one", "announce", "+internal/features/floor/floor.cpp",
     "\nnamespace corvanel::web::floor {\nvoid planted(web::Core& core) { core.Hub()->Publish(1, {}); }\n}\n"),
]

# Texts a rule must let pass: what the tree legitimately writes.
CLEAN = [
    ("a limit of 500 beside the writer", "silent500", HANDLER,
     HEAD + "constexpr std::size_t kMaxNote = 500;\n\n"
            "void planted(httpd::ResponseWriter& w, std::string_view note) {\n"
            "  if (note.size() > kMaxNote) httpd::Error(w, \"x\", 400);\n}\n" + TAIL),
    ("order items and a read of orders", "orders", "internal/sqlitestore/planted.cpp",
     'const char* kA = "INSERT INTO order_items(id) VALUES(?)";\n'
     'const char* kB = "SELECT id FROM orders WHERE id = ?";\n'),
    ("orders statements quoted in comments", "orders", "internal/sqlitestore/planted.cpp",
     '// never "UPDATE orders" here: order_rows.cpp writes them\n'
     '/* nor "DELETE FROM orders" */\n'
     'const char* kA = "SELECT id FROM orders WHERE id = ?";\n'),
    ("a forward declaration of a peer's class, nested", "namespace", HANDLER,
     "namespace corvanel {\nnamespace web {\nnamespace calls {\nclass GuestGate;\n}\n}\n}\n" + HEAD + TAIL),
    ("the bus from a commands file", "announce", "internal/features/bills/planted_commands.cpp",
     HEAD + "void planted(web::Core& core) { core.Bus().Publish(1); }\n" + TAIL),
    ("the monotonic clock in a listed file", "clock", "internal/httpd/planted.cpp",
     "long planted() {\n  timespec t{};\n  clock_gettime(CLOCK_MONOTONIC, &t);\n  return t.tv_sec;\n}\n"),
]


def load_rules(root):
    spec = importlib.util.spec_from_file_location("check_rules", os.path.join(root, "scripts", "check_rules.py"))
    rules = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(rules)
    rules.ROOT = root
    return rules


def breaches_of(rules, rule, path):
    return [b for b in rules.RULES[rule]() if b.startswith(path + ":")]


def planted(rules, tmp, rule, rel, text, beside=()):
    """The breaches of `rule` in the file `rel` while it holds `text` (and
    each new file of `beside` its text)."""
    for other, other_text in beside:
        with open(os.path.join(tmp, other), "w", encoding="utf-8") as f:
            f.write(other_text)
    try:
        return planted_alone(rules, tmp, rule, rel, text)
    finally:
        for other, _ in beside:
            os.remove(os.path.join(tmp, other))


def planted_alone(rules, tmp, rule, rel, text):
    added = rel.startswith("+")
    rel = rel.lstrip("+")
    path = os.path.join(tmp, rel)
    before = None
    if added:
        with open(path, encoding="utf-8") as f:
            before = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write((before or "") + text)
    try:
        return breaches_of(rules, rule, rel)
    finally:
        if added:
            with open(path, "w", encoding="utf-8") as f:
                f.write(before)
        else:
            os.remove(path)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="check_rules_test.") as tmp:
        for rel in COPIED:
            src = os.path.join(ROOT, rel)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(tmp, rel),
                                ignore=shutil.ignore_patterns("node_modules", "dist", "build", "__pycache__"))
            else:
                shutil.copy(src, os.path.join(tmp, rel))
        rules = load_rules(tmp)

        for name, rule in rules.RULES.items():
            found = rule()
            if found:
                failures.append(f"clean tree: rule {name} refuses it: {found[0]}")

        for cases, want in ((PLANTED, True), (CLEAN, False)):
            for what, rule, rel, text, *beside in cases:
                found = planted(rules, tmp, rule, rel, text, *beside)
                if want and not found:
                    failures.append(f"{what}: rule {rule} lets it pass")
                if not want and found:
                    failures.append(f"{what}: rule {rule} refuses it: {found[0]}")

    for f in failures:
        print(f)
    if failures:
        return 1
    print(f"check_rules_test: {len(PLANTED)} planted breaches refused, {len(CLEAN)} clean texts and the tree pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
