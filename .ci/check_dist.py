"""Check what the distribution files hold.

    python .ci/check_dist.py SOURCE_TREE SDIST WHEEL [WHEEL ...]

SOURCE_TREE is the tree the sdist was built from (the files a clone has).
The sdist must hold all of it but the stand-ins (a distribution of their
own), the benches and CI. Each wheel must hold every file of the package
that the sdist has, byte for byte (the sample agent's models among them),
but no C++ sources; besides those only what the build makes: one extension
module and one stub per module, py.typed and other shared libraries. It
must declare the korva-run, korva-check and korva-serve commands.

Prints one line per problem and exits 1 if there is any.
"""
import fnmatch
import os
import sys
import tarfile
import zipfile

PACKAGE = "korva_inference"
MODULES = ("agent_runner", "async_relay", "nodesmith", "node_common", "graph_runtime",
           "actor_node", "route_node")
NOT_IN_SDIST = ("standins/", "bench/", ".ci/")
SOURCES_ONLY = ("*.cpp", "*.hpp", f"{PACKAGE}/core/*")
BUILT = ("*.so", "*.so.*", "*.pyi", "py.typed")
COMMANDS = {"korva-run": f"{PACKAGE}.run:main", "korva-check": f"{PACKAGE}.check:main",
            "korva-serve": f"{PACKAGE}.serve:main"}


def tree_files(root):
    found = set()
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        found.update(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")
                     for f in files)
    return found


def sdist_contents(path):
    """relative path -> bytes, without the sdist's top folder."""
    with tarfile.open(path) as sdist:
        return {member.name.split("/", 1)[1]: sdist.extractfile(member).read()
                for member in sdist.getmembers() if member.isfile()}


def check_sdist(source, sdist):
    expected = {f for f in tree_files(source) if not f.startswith(NOT_IN_SDIST)} | {"PKG-INFO"}
    problems = [f"sdist lacks {f}" for f in sorted(expected - set(sdist))]
    problems += [f"sdist has {f}, which is not a file of the tree" for f in sorted(set(sdist) - expected)]
    return problems


def matches(name, patterns):
    return any(fnmatch.fnmatch(name, p) or fnmatch.fnmatch(os.path.basename(name), p)
               for p in patterns)


def entry_points(wheel, names):
    text = next((wheel.read(n).decode() for n in names if n.endswith(".dist-info/entry_points.txt")), "")
    scripts, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[console_scripts]" and "=" in line:
            name, target = (part.strip() for part in line.split("=", 1))
            scripts[name] = target
    return scripts


def check_wheel(path, sdist):
    shown = os.path.basename(path)
    problems = []
    with zipfile.ZipFile(path) as wheel:
        names = [n for n in wheel.namelist() if not n.endswith("/")]
        package = {n for n in names if n.startswith(PACKAGE + "/")}
        shipped = {f for f in sdist if f.startswith(PACKAGE + "/") and not matches(f, SOURCES_ONLY)}
        for name in sorted(shipped):
            if name not in package:
                problems.append(f"{shown} lacks {name}")
            elif wheel.read(name) != sdist[name]:
                problems.append(f"{shown}: {name} differs from the sdist's")
        for name in sorted(package - shipped):
            if "__pycache__" in name or not matches(name, BUILT):
                problems.append(f"{shown} has {name}, neither a file of the package nor built")
        for module in MODULES:
            built = [n for n in package if fnmatch.fnmatch(n, f"{PACKAGE}/{module}.*.so")]
            if len(built) != 1:
                problems.append(f"{shown}: {len(built)} extension modules for {module}, not one")
            if f"{PACKAGE}/{module}.pyi" not in package:
                problems.append(f"{shown} lacks {PACKAGE}/{module}.pyi")
        if f"{PACKAGE}/py.typed" not in package:
            problems.append(f"{shown} lacks {PACKAGE}/py.typed")
        others = [n for n in names if not n.startswith(PACKAGE + "/")
                  and not n.split("/", 1)[0].endswith((".dist-info", ".libs"))]
        problems += [f"{shown} has {n}, outside the package" for n in others]
        scripts = entry_points(wheel, names)
        problems += [f"{shown} does not declare {name} = {target}"
                     for name, target in COMMANDS.items() if scripts.get(name) != target]
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    source, sdist_path, wheels = argv[0], argv[1], argv[2:]
    sdist = sdist_contents(sdist_path)
    problems = check_sdist(source, sdist)
    for wheel in wheels:
        problems += check_wheel(wheel, sdist)
    for problem in problems:
        print(f"check_dist: {problem}")
    if not problems:
        print(f"check_dist: {os.path.basename(sdist_path)} and "
              f"{', '.join(map(os.path.basename, wheels))}: contents as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
