#!/usr/bin/env python3
"""Checks every project #include against the layer table: a layer may include only itself and the
layers below it. Exit status 1 lists each offending line."""
import pathlib
import re
import sys

# Folder (relative to the tree root) -> the include prefixes it may use. Longest folder wins.
LOWER = {
    "src/common": {"common"},
    "src/ports": {"ports", "common"},
    "src/store": {"store", "ports", "common"},
    "src/service": {"service", "store", "ports", "common"},
    "src/tray": {"tray", "ports", "common"},
    "src/monitor": {"monitor", "service", "store", "tray", "ports", "common"},
    "src/updater": {"updater", "service", "ports", "common"},
    "src/core": {"core", "monitor", "updater", "service", "store", "tray", "ports", "common"},
    # The system factory builds the icon renderer from the tray layer's renderer.
    "src/platform": {"platform", "tray", "ports", "common"},
    "src/platform/fake": {"platform/fake", "ports", "common"},
    "src/shell": {"shell", "core", "monitor", "updater", "service", "store", "tray", "ports", "common"},
    "src/app": {"app", "shell", "platform", "core", "monitor", "updater", "service", "store", "tray", "ports",
                "common"},
    "devservice": {"devservice", "common"},
}
# Prefixes that name a project layer; anything else (system and library headers, test support,
# generated files) is not the table's business.
LAYERS = {p for allowed in LOWER.values() for p in allowed} | {"platform"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def owner(path: pathlib.Path, root: pathlib.Path):
    rel = path.relative_to(root).as_posix()
    best = None
    for folder in LOWER:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def prefix_of(include: str):
    parts = include.split("/")
    if len(parts) < 2:
        return None  # a sibling in the same folder
    if parts[0] == "platform" and len(parts) > 2 and parts[1] == "fake":
        return "platform/fake"
    return parts[0] if parts[0] in LAYERS else None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for path in sorted(list(root.glob("src/**/*")) + list(root.glob("devservice/**/*"))):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"}:
            continue
        folder = owner(path, root)
        if folder is None:
            faults.append(f"{path.relative_to(root)}: folder missing from the layer table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            prefix = prefix_of(match.group(1))
            if prefix is not None and prefix not in LOWER[folder]:
                faults.append(f"{path.relative_to(root)}:{number}: {folder} may not include {match.group(1)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
