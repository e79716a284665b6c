"""Copy the sample agent, with its ONNX models, into a new folder.

    python -m korva_inference.sample_agent NEW_FOLDER

NEW_FOLDER must be new or empty, and outside the installed sample agent.
Exit status: 0 copied, 1 the copy failed (nothing is left under NEW_FOLDER),
2 a wrong command line or a refused NEW_FOLDER.
"""
import argparse
import sys

from korva_inference import _cli
from korva_inference.sample_agent import FOLDER, copy_to

PROG = "korva_inference.sample_agent"


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, usage=f"python -m {PROG} [-h] [--version] NEW_FOLDER",
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 2)[2].strip())
    _cli.add_version(parser)
    parser.add_argument("new_folder", metavar="NEW_FOLDER",
                        help="where to copy the agent: a new or empty folder")
    return parser.parse_args(argv)


def _main(argv):
    target = parse_args(argv).new_folder
    _cli.check_output(target, [FOLDER], option="NEW_FOLDER", folder=True)
    try:
        copy_to(target)
    except OSError as exc:
        _cli.say(PROG, f"error: cannot copy the sample agent into {target}: "
                       f"{exc.strerror or exc}")
        return 1
    print(f"copied the sample agent into {target}")
    return 0


def main(argv=None):
    return _cli.run_main(PROG, lambda: _main(argv))


if __name__ == "__main__":
    sys.exit(main())
